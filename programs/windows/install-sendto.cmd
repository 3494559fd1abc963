@echo off
rem Adds two entries to Explorer's Send To menu for the current user, as
rem shortcuts to the kovtool.exe beside this file: "kov - unpack" (kovtool
rem unpack) and "kov - repack (--existing --fit)" (packs again only the files
rem that already have a container, never larger than it). With /remove, or
rem through uninstall-sendto.cmd, it takes them away. A Windows name cannot
rem hold a colon, hence "kov - unpack".
setlocal
set "KOVTOOL=%~dp0kovtool.exe"
set "ACTION=add"
if /i "%~1"=="/remove" set "ACTION=remove"
if "%ACTION%"=="add" if not exist "%KOVTOOL%" (
  echo %~nx0: no kovtool.exe beside this file; run it from the unpacked kov folder. 1>&2
  exit /b 1
)
rem The shortcuts are made by the system's script host, from a script
rem written for this run. It takes: add NAME TARGET ARGUMENTS DESCRIPTION, or
rem remove NAME, and finds the Send To folder itself (folder 9 of the shell).
set "SCRIPT=%TEMP%\kov-sendto-%RANDOM%%RANDOM%.js"
 >"%SCRIPT%" echo var a = WScript.Arguments;
>>"%SCRIPT%" echo try {
>>"%SCRIPT%" echo   var path = new ActiveXObject("Shell.Application").NameSpace(9).Self.Path + "\\" + a.Item(1) + ".lnk";
>>"%SCRIPT%" echo   if (a.Item(0) == "add") {
>>"%SCRIPT%" echo     var link = new ActiveXObject("WScript.Shell").CreateShortcut(path);
>>"%SCRIPT%" echo     link.TargetPath = a.Item(2); link.Arguments = a.Item(3); link.Description = a.Item(4);
>>"%SCRIPT%" echo     link.Save();
>>"%SCRIPT%" echo   } else {
>>"%SCRIPT%" echo     var files = new ActiveXObject("Scripting.FileSystemObject");
>>"%SCRIPT%" echo     if (files.FileExists(path)) files.DeleteFile(path);
>>"%SCRIPT%" echo   }
>>"%SCRIPT%" echo   WScript.Echo((a.Item(0) == "add" ? "added " : "removed ") + path);
>>"%SCRIPT%" echo } catch (e) {
>>"%SCRIPT%" echo   WScript.Echo("cannot " + a.Item(0) + " " + a.Item(1) + ": " + e.message);
>>"%SCRIPT%" echo   WScript.Quit(1);
>>"%SCRIPT%" echo }
if not exist "%SCRIPT%" (
  echo %~nx0: cannot write %SCRIPT% 1>&2
  exit /b 1
)
set FAILED=0
call :%ACTION% "kov - unpack" "unpack" "kovtool unpack: writes NAME beside each NAME.kov sent to it"
call :%ACTION% "kov - repack (--existing --fit)" "pack --existing --fit" "kovtool pack --existing --fit: packs again each file that has a container, never larger than it"
del "%SCRIPT%"
exit /b %FAILED%

:add
cscript //nologo "%SCRIPT%" add %1 "%KOVTOOL%" %2 %3
if errorlevel 1 set FAILED=1
exit /b 0

:remove
cscript //nologo "%SCRIPT%" remove %1
if errorlevel 1 set FAILED=1
exit /b 0
