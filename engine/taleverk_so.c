/* The shared library is the whole taleverk_core archive; this unit only
   gives the linker a source to start from. */
