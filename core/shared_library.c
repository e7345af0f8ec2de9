/* The shared form of quillmere_net is made of the core's modules whole; this file only gives
   the linker a translation unit of its own. */
