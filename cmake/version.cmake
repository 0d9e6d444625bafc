# The project's version, in this one place: CMakeLists.txt gives it to project(), the Python module's
# own build and setup.py read it from here, and the built man pages carry it.
set(CENTREMARK_VERSION 1.0.0)
