#pragma once

namespace th::updater {

// Removes the copy of the program that a self-update left beside it (the program's name followed by
// ".old"). A missing file, a failed removal and an unknown program path are all ignored.
void remove_old_exe();

}  // namespace th::updater
