"""Builds the kov package with the codec compiled in from ../lib.

The library's sources are copied into the build folder when the extension is
built, so the tree keeps one copy of them and the build writes nothing beside
them. Build from a source tree: `pip install --no-build-isolation ./python`.
"""

import re
import shutil
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

LIB = Path(__file__).resolve().parent.parent / "lib"


def library_version():
    header = (LIB / "include" / "kov.h").read_text()
    return re.search(r'#define KOV_VERSION_STRING "([^"]+)"', header).group(1)


class build_with_library(build_ext):
    """Adds the library's sources, copied from ../lib, to the extension."""

    def build_extensions(self):
        copy = Path(self.build_temp) / "kov-lib"
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(LIB, copy, ignore=shutil.ignore_patterns("CMakeLists.txt"))
        for extension in self.extensions:
            extension.sources += sorted(str(p) for p in copy.glob("*.cpp"))
            extension.include_dirs += [str(copy / "include"), str(copy)]
        super().build_extensions()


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
    cmdclass={"build_ext": build_with_library},
)
