// Fixed when the program is built.
#pragma once

extern const char* const kBuildDate;      // compiler form, e.g. "Jun 23 2025"
extern const char* const kBuildTime;      // e.g. "23:09:19"
extern const char* const kBuildRevision;  // seven hexadecimal digits
