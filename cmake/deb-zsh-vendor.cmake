# Debian's zsh reads vendor completions from /usr/share/zsh/vendor-completions, not from
# site-functions; the .deb moves the script there before it is packed.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/zsh")
  if(EXISTS "${root}/site-functions/_chronoset")
    file(MAKE_DIRECTORY "${root}/vendor-completions")
    file(RENAME "${root}/site-functions/_chronoset" "${root}/vendor-completions/_chronoset")
    file(GLOB left "${root}/site-functions/*")
    if(NOT left)
      file(REMOVE_RECURSE "${root}/site-functions")
    endif()
  endif()
endif()
