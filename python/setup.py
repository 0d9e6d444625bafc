# Builds the module with CMake (python/CMakeLists.txt, on its own: no tool libraries needed) for the
# Python that runs pip, and hands setuptools the finished file. Built from the source tree (it
# takes ../src and ../cmake too):
#   pip install --no-build-isolation ./python
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(HERE, "..", "cmake", "version.cmake")) as f:
        return re.search(r"^set\(CENTREMARK_VERSION ([^)\s]+)\)", f.read(), re.M).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = self.get_ext_fullpath(ext.name)
        with tempfile.TemporaryDirectory(prefix="centremark-build-") as build:
            configure = ["cmake", "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                         "-DPython_EXECUTABLE=" + sys.executable]
            try:
                subprocess.run(configure, check=True)
            except FileNotFoundError:
                sys.exit("centremark: building the module needs cmake and a C++20 compiler "
                         "(Debian: apt-get install cmake g++ pybind11-dev python3-dev zlib1g-dev libexpat1-dev)")
            jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 8)))
            subprocess.run(["cmake", "--build", build, "-j", jobs], check=True)
            built = [f for f in os.listdir(build) if f.startswith("centremark.") and f.endswith(".so")]
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(build, built[0]), target)


setup(version=project_version(), ext_modules=[Extension("centremark", sources=[])], cmdclass={"build_ext": CMakeBuild})
