if(ZEVA_ASAN AND ZEVA_TSAN)
  message(FATAL_ERROR "ZEVA_ASAN and ZEVA_TSAN cannot be combined")
endif()
if(ZEVA_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZEVA_TSAN)
  # Cross-jumping merges the like machine code that ends different branches, such as the cases of a
  # moc dispatcher, though each holds other values there: the debug information then gives the
  # merged code the inlined frames of one source only. The uninstaller's report filter judges an
  # access by those frames, so every access keeps its own.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -fno-crossjumping)
  add_link_options(-fsanitize=thread)
endif()
