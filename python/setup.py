"""Builds the kov package with the codec compiled in from the library's sources.

In the source tree they are ../lib; an sdist carries its own copy in lib/
(with the licence), so it builds anywhere. They are copied into the build
folder when the extension is built, so the tree keeps one copy of them and
the build writes nothing beside them. Build from a source tree:
`python3 -m build --no-isolation python` (an sdist and a wheel) or
`pip install --no-build-isolation ./python`.
"""

import re
import shutil
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
# An sdist's own copy, else the tree's.
LIB = HERE / "lib" if (HERE / "lib" / "include" / "kov.h").exists() else HERE.parent / "lib"
LICENSE = HERE / "LICENSE" if (HERE / "LICENSE").exists() else HERE.parent / "LICENSE"
LIB_FILES = shutil.ignore_patterns("CMakeLists.txt", "*.in", "*.map")


def library_version():
    header = (LIB / "include" / "kov.h").read_text()
    return ".".join(re.search(r"#define KOV_VERSION_%s (\d+)" % part, header).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


class build_with_library(build_ext):
    """Adds the library's sources to the extension."""

    def build_extensions(self):
        copy = Path(self.build_temp) / "kov-lib"
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(LIB, copy, ignore=LIB_FILES)
        for extension in self.extensions:
            extension.sources += sorted(str(p) for p in copy.rglob("*.cpp"))
            extension.include_dirs += [str(copy / "include"), str(copy)]
        super().build_extensions()


class sdist_with_library(sdist):
    """Puts the library's sources and the licence into the sdist."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        if LIB != Path(base_dir).resolve() / "lib":
            shutil.copytree(LIB, Path(base_dir) / "lib", ignore=LIB_FILES, dirs_exist_ok=True)
        shutil.copyfile(LICENSE, Path(base_dir) / "LICENSE")


setup(
    version=library_version(),
    packages=["kov"],
    package_data={"kov": ["__init__.pyi", "py.typed"]},
    ext_modules=[
        Extension(
            "kov._kov",
            sources=["kovmodule.cpp"],
            language="c++",
            extra_compile_args=["-std=c++17", "-O3", "-fvisibility=hidden"],
        )
    ],
    cmdclass={"build_ext": build_with_library, "sdist": sdist_with_library},
)
