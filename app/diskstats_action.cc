// DiskStats: size, free and used space of the mounted disk file systems.
#include "app/diskstats_action.h"

#include "app/wmmanage.h"

namespace velmora {

// Walks the items by index, so the reply keeps their order; each byte count goes out twice, as an
// integer and as FileSizeToStr text, and used is always size minus free.
weblib::JsonValue DiskStatsReply(const fsinfo::TDiskStats& stats) {
  using weblib::JsonValue;
  JsonValue disks = JsonValue::Array();
  for (size_t i = 0; i < stats.Count(); ++i) {
    const fsinfo::TDiskStatItem& item = stats[i];
    // Blocks reserved for the administrator count as used: users cannot write there.
    const int64_t used = item.Size() - item.FreeSize();
    JsonValue disk = JsonValue::Object();
    disk.Add("disk", JsonValue::String(item.Disk()));
    disk.Add("size", JsonValue::Integer(item.Size()));
    disk.Add("free", JsonValue::Integer(item.FreeSize()));
    disk.Add("used", JsonValue::Integer(used));
    disk.Add("sizestring", JsonValue::String(fsinfo::FileSizeToStr(item.Size())));
    disk.Add("freestring", JsonValue::String(fsinfo::FileSizeToStr(item.FreeSize())));
    disk.Add("usedstring", JsonValue::String(fsinfo::FileSizeToStr(used)));
    // A size of 0 (an item whose statistics were never filled) would divide by zero, so both
    // percentages are left out; size 400 with 100 free gives 25 and 75.
    if (item.Size() > 0) {
      const double free_percent = static_cast<double>(item.FreeSize()) / static_cast<double>(item.Size()) * 100;
      disk.Add("freepercent", JsonValue::Float(free_percent));
      disk.Add("usedpercent", JsonValue::Float(100 - free_percent));
    }
    disks.Add(std::move(disk));
  }
  JsonValue reply = JsonValue::Object();
  reply.Add("disks", std::move(disks));
  return reply;
}

void TVelmoraModule::DiskStatsRequest(weblib::Request& request, weblib::Response& response, bool& handled) {
  // Statistics are collected anew on every request, then sent whole as the reply.
  fsinfo::TCreateDiskStats collector;
  collector.CollectDiskStats();
  response.SetContent(DiskStatsReply(collector.DiskStats()).ToJson());
  response.Send();
  handled = true;
}

}  // namespace velmora
