#pragma once
// Recordings storage, every concept at once: the preferences and the root
// (preferences.hpp), meeting folder paths (folders.hpp), guarded deletion
// (deletion.hpp), the retention sweep (retention.hpp), the transfer of the
// whole folder (transfer.hpp) and what the area asks of others
// (services.hpp). Include the one you need where you can.
#include "audio/recordings/deletion.hpp"
#include "audio/recordings/folders.hpp"
#include "audio/recordings/preferences.hpp"
#include "audio/recordings/retention.hpp"
#include "audio/recordings/services.hpp"
#include "audio/recordings/transfer.hpp"
