// Making a rename durable: the new directory entry reaches the disk only when
// the directory itself is synced.
#pragma once

#include <string>

// Syncs the directory that holds `path`. A failure is ignored: the file is
// already complete and visible, only its survival of a power cut is at stake.
void syncDirectoryOf(const std::string& path);
