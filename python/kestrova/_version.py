"""The package's version, which is the project's (the top CMakeLists.txt's
project() VERSION); the package's tests check that the two agree."""

__version__ = "0.1.0"
