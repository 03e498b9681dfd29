// Unpacking of package archives (gzip-compressed tar). The archive comes from
// outside and is treated as hostile: nothing is ever written outside the
// destination, links are not created, special files become plain files, and
// memory stays bounded whatever the archive's size.
#pragma once

#include <string>

#include "error.h"

namespace nb {

// Unpacks archivePath into destDir (which exists). Directories get mode 0755;
// every other entry becomes a regular file with the entry's permission bits
// less set-uid, set-gid and sticky (and less the umask); hard and symbolic
// links are skipped. A name leading out of destDir stops with
// "path traversal: <name as stored>". On any error what was already unpacked
// stays; the caller removes destDir.
Result<void> extractTarGz(const std::string& archivePath, const std::string& destDir);

}  // namespace nb
