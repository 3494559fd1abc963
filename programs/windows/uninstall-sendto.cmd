@echo off
rem Takes away the Send To entries that install-sendto.cmd added.
call "%~dp0install-sendto.cmd" /remove
