// A library of which the fuzz targets link nothing compiles this file alone (see CMakeLists.txt).
