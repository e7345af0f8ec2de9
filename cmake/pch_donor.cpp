// Compiled only so that the precompiled headers of cmake/QuillmereTargets.cmake have a target
// to be built in; it holds nothing.
