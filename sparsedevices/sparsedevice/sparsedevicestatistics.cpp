// The device's statistics update to the server, sent when the server asked
// for them at registration. Host thread.
#include "logger.h"
#include "sparsedevice.h"
#include "sparsedevicedetail.h"
#include "stringutils.h"

using sparsedevicedetail::AskServer;

void SparseDevice::ConditionallySendStatsUpdate() {
  if (!automaticStats_) return;
  LOG_TRACE("SparseDevice::SendStatsUpdate");
  zq::daz::SparseDeviceStatsUpdate request;
  request.set_device_id(deviceId_);
  request.set_device_name(info_->name);
  stats_.FillStatsCollection(request.mutable_stats());
  zq::daz::SparseDeviceStatsUpdate_Reply reply;
  zq::daz::SparseDeviceStatsUpdate_Error error;
  if (!AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_, &error)) {
    LOG_ERROR("Failed to send stats update");
    return;
  }
  if (error.IsInitialized()) {
    LOG_ERROR("Received stats error from server: %s. Disabling automatic stats updates...",
              LoggedText(error.message()).c_str());
    automaticStats_ = false;
  }
}
