#pragma once
// Where the program's bundled files live: the asset folder inside the "data" folder beside the
// running executable. The build places them there and in the install tree.
#include <QString>

namespace quenlo {

// The asset folder's name inside "data"; set once, in the top-level CMakeLists.txt.
inline constexpr const char* kAssetFolderName = QUENLO_ASSET_FOLDER;

// <folder of the running executable>/data/<asset folder>
QString assetFolder();

} // namespace quenlo
