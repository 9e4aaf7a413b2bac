// What every launcher carries unless told otherwise, built into the packer
// from resources/ so that making a launcher needs only the stub beside it:
// the default icon (resources/corvanta.ico) and the manifest
// (resources/launcher.manifest: asInvoker, Windows 10 and 11, longPathAware).
#pragma once

#include "byte_view.hpp"

namespace corvanta::pack {

ByteView default_icon();
ByteView launcher_manifest();

}  // namespace corvanta::pack
