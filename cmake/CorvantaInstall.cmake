# Installation rules (cmake --install): the packer, the launcher library, the
# resources and the CMake package.
