// The reply of the DiskStats action, built from collected disk statistics.
#pragma once

#include "fsinfo/fsutils.h"
#include "weblib/json.h"

namespace velmora {

// { "disks" : [...] } with one object per item, in order; percentages only for a size above 0.
weblib::JsonValue DiskStatsReply(const fsinfo::TDiskStats& stats);

}  // namespace velmora
