# cmake -DFROM=<node_modules/fzstd/umd/index.js> -DTO=<page folder>/fzstd.js -P CopyFzstd.cmake
# Copies the editor page's zstd decoder when it changed; fails when it is not installed.
if(NOT EXISTS "${FROM}")
  message(FATAL_ERROR "The editor page's zstd decoder is missing:\n"
                      "  ${FROM}\n"
                      "Install it with\n"
                      "  bash scripts/install-deps.sh\n"
                      "and build again.")
endif()
configure_file("${FROM}" "${TO}" COPYONLY)
