/*
 * Pins the exact JSON text of DiskStatsReply for a filled disk, for an item left at its defaults
 * and for an empty list.
 */
#include "app/diskstats_action.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(DiskStatsReplyTest, ExactTextWithReserveAndEmptyItems) {
  fsinfo::TDiskStats stats;
  fsinfo::TDiskStatItem& disk = stats.Add();
  disk.SetDisk("/dev/sda1 (on /)");
  // 10 GiB with a quarter free: used is 8053063680 and the percentages are 25 and 75.
  disk.SetSize(10737418240);
  disk.SetFreeSize(2684354560);
  // Zero size, so its object has zero counts and no percentage fields.
  stats.Add();  // a mount whose statistics could not be read
  EXPECT_EQ(DiskStatsReply(stats).ToJson(),
            "{ \"disks\" : [{ \"disk\" : \"\\/dev\\/sda1 (on \\/)\", \"size\" : 10737418240, \"free\" : 2684354560, "
            "\"used\" : 8053063680, \"sizestring\" : \"10 Gb\", \"freestring\" : \"2.5 Gb\", \"usedstring\" : "
            "\"7.5 Gb\", \"freepercent\" :  2.50000000000000E+001, \"usedpercent\" :  7.50000000000000E+001 }, "
            "{ \"disk\" : \"\", \"size\" : 0, \"free\" : 0, \"used\" : 0, \"sizestring\" : \"0 Bytes\", "
            "\"freestring\" : \"0 Bytes\", \"usedstring\" : \"0 Bytes\" }] }");
  EXPECT_EQ(DiskStatsReply(fsinfo::TDiskStats()).ToJson(), "{ \"disks\" : [] }");
}

}  // namespace
}  // namespace velmora
