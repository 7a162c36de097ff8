#pragma once

#include <cstdint>
#include <string>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"
#include "isharedmemorydata.h"

// The item of a "Shared Buffer Data" channel: which server block was
// written, which range, and the block's generation after the write. The
// bytes themselves stay in the block.
class SharedBufferDataChannelData : public ISharedMemoryData {
 public:
  // Empty; its builder sets the fields before handing it over.
  SharedBufferDataChannelData() = default;
  // The five fields of a received event; no descriptor gives an empty one.
  explicit SharedBufferDataChannelData(const zq::ch::SharedBufferChannelDataUpdatedEvent& event);

  google::protobuf::MessageLite* CreateMessage() override;
  std::string GetTypeName() override;

  std::string serverMemoryId;  // the block's name at the server
  zq::bd::BufferDescriptor descriptor;
  uint64_t generation = 0;
  uint64_t updatedOffset = 0;
  uint64_t updatedSize = 0;
};
