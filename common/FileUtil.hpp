#pragma once
// All the file utilities in one include, for code that uses most of them: raw access
// (FileAccess.hpp), names (FileNames.hpp), temporary folders (TempFolders.hpp), replacing a file
// whole (FileReplace.hpp), the copy to a new name (NewNameCopy.hpp) and errno texts
// (ErrnoText.hpp). Code that uses a few includes those it uses.

#include "common/Anonymizer.hpp"
#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/FileNames.hpp"
#include "common/FileReplace.hpp"
#include "common/FileStamp.hpp"
#include "common/Log.hpp"
#include "common/NewNameCopy.hpp"
#include "common/TempFolders.hpp"
