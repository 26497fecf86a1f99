// Zip archives of finished log files through minizip, loaded at run time. Without minizip (or
// without the zlib it needs) no archive is made and the files stay as they are.
#pragma once

#include <string>
#include <vector>

#include "yar/yar_log_folder.h"

namespace Vorezi {

class CLogZip {
public:
    // A file to add: its name in the folder, and the file itself, opened and checked.
    struct Source {
        std::string name;
        yar::yar_fd file;
    };

    // True when minizip could be loaded and bound.
    static bool IsAvailable();
    // Adds the files, in order, to a new archive made in the folder (never over an existing
    // name); entries carry the file names. False (and no archive left behind) when any step fails.
    static bool ZipFiles(const yar::yar_log_folder &folder, const std::string &zipName,
                         const std::vector<Source> &files);
    // The library name tried by the next load (tests point it at a missing library).
    static void SetLibraryName(const char *pName);
};

}  // namespace Vorezi
