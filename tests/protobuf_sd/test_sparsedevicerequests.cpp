// Requests every sparse device answers on its request/reply pipe.
#include "sparsedevicerequests.pb.h"
#include "wirecase.h"

using namespace wire;
namespace sd = zq::sd;

namespace {

// A request, its reply and, where there is one, its error are separate messages with their own
// rows; many of them are empty, and such a row gives only the name. Floats are written as four
// bytes, lowest first, under wire type 5: the rate 0.5 is 3f000000, so its field is 0d 00 00 00
// 3f, and 10 is 41200000, so 0d 00 00 20 41.
TEST(SparseDeviceRequestsTest, WireTable) {
  CheckAll({
      // Logging.
      Row<sd::GetLogParameters>("zq.sd.GetLogParameters"),
      Row<sd::GetLogParameters_Reply>(
          "zq.sd.GetLogParameters.Reply",
          [](auto& m) {
            // An empty argument keeps its place in the list as 0a 00, next to 0a 02 2d 56 for
            // "-V".
            m.add_arguments("-V");
            m.add_arguments("");
          },
          {Rep("0a 02 2d 56"), Rep("0a 00")}),
      Row<sd::SetLogParameters>("zq.sd.SetLogParameters", [](auto& m) { m.add_arguments("-V3"); },
                                {Rep("0a 03 2d 56 33")}),
      Row<sd::SetLogParameters_Reply>("zq.sd.SetLogParameters.Reply"),
      // Life cycle.
      Row<sd::RefreshDevice>("zq.sd.RefreshDevice"),
      Row<sd::RefreshDevice_Reply>("zq.sd.RefreshDevice.Reply"),
      Row<sd::QuitDevice>("zq.sd.QuitDevice"),
      Row<sd::QuitDevice_Reply>("zq.sd.QuitDevice.Reply"),
      ErrorRow<sd::QuitDevice_Error>("zq.sd.QuitDevice.Error"),
      Row<sd::QuitApplication>("zq.sd.QuitApplication"),
      Row<sd::QuitApplication_Reply>("zq.sd.QuitApplication.Reply"),
      ErrorRow<sd::QuitApplication_Error>("zq.sd.QuitApplication.Error"),
      Row<sd::NotifyServerStopping>("zq.sd.NotifyServerStopping"),
      Row<sd::NotifyServerStopping_Reply>("zq.sd.NotifyServerStopping.Reply"),
      ErrorRow<sd::NotifyServerStopping_Error>("zq.sd.NotifyServerStopping.Error"),
      // Configuration.
      Row<sd::GetConfigurationPropertyInfo>("zq.sd.GetConfigurationPropertyInfo"),
      Row<sd::GetConfigurationPropertyInfo_Reply>(
          "zq.sd.GetConfigurationPropertyInfo.Reply",
          [](auto& m) { m.mutable_info()->mutable_common_property_info(); }, {Req("0a 02 0a 00")}),
      ErrorRow<sd::GetConfigurationPropertyInfo_Error>("zq.sd.GetConfigurationPropertyInfo.Error"),
      // Field 1 of the set request is not used: settings travel as field 2.
      Row<sd::SetDeviceConfiguration>("zq.sd.SetDeviceConfiguration",
                                      [](auto& m) { SetA5(m.add_settings()); }, {Rep("12 " + kSettingA5)}),
      Row<sd::SetDeviceConfiguration_Reply>("zq.sd.SetDeviceConfiguration.Reply"),
      ErrorRow<sd::SetDeviceConfiguration_Error>("zq.sd.SetDeviceConfiguration.Error"),
      Row<sd::ResetDeviceConfiguration>(
          "zq.sd.ResetDeviceConfiguration",
          [](auto& m) {
            m.add_keys("k");
            // This flag is optional, so unset and false are different on the wire: false set by
            // hand is written as 10 00, unset writes nothing.
            m.set_remove_values(false);
          },
          {Rep("0a 01 6b"), Opt("10 00")}),
      Row<sd::ResetDeviceConfiguration_Reply>("zq.sd.ResetDeviceConfiguration.Reply"),
      ErrorRow<sd::ResetDeviceConfiguration_Error>("zq.sd.ResetDeviceConfiguration.Error"),
      Row<sd::GetDeviceConfiguration>("zq.sd.GetDeviceConfiguration"),
      Row<sd::GetDeviceConfiguration_Reply>("zq.sd.GetDeviceConfiguration.Reply",
                                            [](auto& m) { SetA5(m.add_settings()); }, {Rep("0a " + kSettingA5)}),
      ErrorRow<sd::GetDeviceConfiguration_Error>("zq.sd.GetDeviceConfiguration.Error"),
      Row<sd::DeserializeDeviceConfiguration>("zq.sd.DeserializeDeviceConfiguration",
                                              [](auto& m) { m.set_manifest("{}"); }, {Req("0a 02 7b 7d")}),
      // Name 1, settings 2, label 3.
      Row<sd::DeserializeDeviceConfiguration_Reply>(
          "zq.sd.DeserializeDeviceConfiguration.Reply",
          [](auto& m) {
            // The label is set before the settings but written after them, because the writer goes
            // by field number: 0a, 12, 1a. The order of the setters has no effect on the bytes.
            m.set_device_name("d");
            m.set_device_label("l");
            SetA5(m.add_settings());
          },
          {Req("0a 01 64"), Rep("12 " + kSettingA5), Req("1a 01 6c")}),
      Row<sd::SerializeDeviceConfiguration>(
          "zq.sd.SerializeDeviceConfiguration",
          [](auto& m) {
            // This request has the layout of the deserialize reply, field for field, so the name,
            // label and settings keep the same tags in both directions.
            m.set_device_name("d");
            m.set_device_label("l");
            SetA5(m.add_settings());
          },
          {Req("0a 01 64"), Rep("12 " + kSettingA5), Req("1a 01 6c")}),
      Row<sd::SerializeDeviceConfiguration_Reply>("zq.sd.SerializeDeviceConfiguration.Reply",
                                                  [](auto& m) { m.set_manifest("{}"); }, {Req("0a 02 7b 7d")}),
      // Here the label is 2 and the settings 3.
      Row<sd::DeviceConfigurationData>(
          "zq.sd.DeviceConfigurationData",
          [](auto& m) {
            // Tag 12 holds the label here but a setting in the single device messages, so the
            // bytes of the two are not interchangeable, although both carry the same three
            // members.
            m.set_device_name("d");
            m.set_device_label("l");
            SetA5(m.add_settings());
          },
          {Req("0a 01 64"), Req("12 01 6c"), Rep("1a " + kSettingA5)}),
      Row<sd::DeserializeMultiDeviceConfiguration>("zq.sd.DeserializeMultiDeviceConfiguration",
                                                   [](auto& m) { m.set_manifest("{}"); }, {Req("0a 02 7b 7d")}),
      Row<sd::DeserializeMultiDeviceConfiguration_Reply>(
          "zq.sd.DeserializeMultiDeviceConfiguration.Reply",
          [](auto& m) {
            // The settings are left out, which is valid for a repeated field. The device then
            // takes six bytes, three for the name and three for the label.
            auto* d = m.add_devices();
            d->set_device_name("d");
            d->set_device_label("l");
          },
          {Rep("0a 06 0a 01 64 12 01 6c")}),
      Row<sd::SerializeMultiDeviceConfiguration>(
          "zq.sd.SerializeMultiDeviceConfiguration",
          [](auto& m) {
            auto* d = m.add_devices();
            d->set_device_name("d");
            // An empty label shrinks to its tag and length, 12 00, so the device is five bytes
            // long.
            d->set_device_label("");
          },
          {Rep("0a 05 0a 01 64 12 00")}),
      Row<sd::SerializeMultiDeviceConfiguration_Reply>("zq.sd.SerializeMultiDeviceConfiguration.Reply",
                                                       [](auto& m) { m.set_manifest("{}"); }, {Req("0a 02 7b 7d")}),
      // Update rate.
      Row<sd::SetDeviceMaximumUpdateRate>("zq.sd.SetDeviceMaximumUpdateRate",
                                          [](auto& m) { m.set_update_hertz(0.5f); }, {Req("0d 00 00 00 3f")}),
      Row<sd::SetDeviceMaximumUpdateRate_Reply>("zq.sd.SetDeviceMaximumUpdateRate.Reply"),
      Row<sd::GetDeviceMaximumUpdateRate>("zq.sd.GetDeviceMaximumUpdateRate"),
      Row<sd::GetDeviceMaximumUpdateRate_Reply>("zq.sd.GetDeviceMaximumUpdateRate.Reply",
                                                [](auto& m) { m.set_update_hertz(10); }, {Req("0d 00 00 20 41")}),
      Row<sd::SparseDeviceRequestReplyPipe>(
          "zq.sd.SparseDeviceRequestReplyPipe",
          [](auto& m) {
            m.set_device_name("d");
            m.set_address("a");
          },
          {Req("0a 01 64"), Req("12 01 61")}),
      // Recording and playback.
      Row<sd::StartRecording>(
          "zq.sd.StartRecording",
          [](auto& m) {
            // Here the session name is field 1 and the path field 2; StartPlayback has the
            // recordings as field 1 and the path again as field 2.
            m.set_session_name("s");
            m.set_archive_path("p");
          },
          {Req("0a 01 73"), Req("12 01 70")}),
      Row<sd::StartRecording_Reply>("zq.sd.StartRecording.Reply"),
      ErrorRow<sd::StartRecording_Error>("zq.sd.StartRecording.Error"),
      Row<sd::StopRecording>("zq.sd.StopRecording", [](auto& m) { m.set_session_name("s"); }, {Req("0a 01 73")}),
      Row<sd::StopRecording_Reply>(
          "zq.sd.StopRecording.Reply",
          [](auto& m) {
            // Success false goes out as 08 00 and a recording can still follow: the encoding does
            // not tie the list to the flag.
            m.set_success(false);
            m.add_recordings("r");
          },
          {Req("08 00"), Rep("12 01 72")}),
      ErrorRow<sd::StopRecording_Error>("zq.sd.StopRecording.Error"),
      Row<sd::StartPlayback>(
          "zq.sd.StartPlayback",
          [](auto& m) {
            m.add_recordings("r");
            m.set_archive_path("p");
          },
          {Rep("0a 01 72"), Req("12 01 70")}),
      Row<sd::StartPlayback_Reply>("zq.sd.StartPlayback.Reply"),
      ErrorRow<sd::StartPlayback_Error>("zq.sd.StartPlayback.Error"),
      Row<sd::StopPlayback>("zq.sd.StopPlayback", [](auto& m) { m.set_session_name("s"); }, {Req("0a 01 73")}),
      Row<sd::StopPlayback_Reply>("zq.sd.StopPlayback.Reply", [](auto& m) { m.set_success(false); },
                                  {Req("08 00")}),
      ErrorRow<sd::StopPlayback_Error>("zq.sd.StopPlayback.Error"),
      // Statistics.
      Row<sd::RequestStats>("zq.sd.RequestStats"),
      Row<sd::RequestStats_Reply>("zq.sd.RequestStats.Reply", [](auto& m) { m.mutable_stats(); },
                                  {Req("0a 00")}),
      ErrorRow<sd::RequestStats_Error>("zq.sd.RequestStats.Error"),
      Row<sd::EnableAutomaticStatsCollection>("zq.sd.EnableAutomaticStatsCollection",
                                              [](auto& m) { m.set_enable(true); }, {Req("08 01")}),
      Row<sd::EnableAutomaticStatsCollection_Reply>("zq.sd.EnableAutomaticStatsCollection.Reply"),
      ErrorRow<sd::EnableAutomaticStatsCollection_Error>("zq.sd.EnableAutomaticStatsCollection.Error"),
  });
}

TEST(SparseDeviceRequestsTest, UnsetFieldsReadAsEmptyDefaults) {
  sd::SetDeviceMaximumUpdateRate rate;
  // These reads do not need a complete message: an unset number reads as 0, an unset flag as
  // false. The getter alone thus cannot show that a required field is missing.
  EXPECT_EQ(rate.update_hertz(), 0.0f);
  sd::EnableAutomaticStatsCollection enable;
  EXPECT_FALSE(enable.enable());
  sd::ResetDeviceConfiguration reset;
  // The has call is what separates an unset flag from one set to false; the value is the same in
  // both cases.
  EXPECT_FALSE(reset.has_remove_values());
  EXPECT_FALSE(reset.remove_values());
  sd::RequestStats_Reply stats;
  // Reading stats that are not there gives the shared default message, which has no counters. It
  // does not create them, unlike mutable_stats.
  EXPECT_FALSE(stats.has_stats());
  EXPECT_EQ(stats.stats().counters_size(), 0);
}

// Completeness reaches into the embedded messages.
TEST(SparseDeviceRequestsTest, IncompleteElementsMakeTheMessageIncomplete) {
  sd::RequestStats_Reply stats;
  // Empty stats are complete, as the row with 0a 00 shows. An added counter brings its own
  // required fields: with the name alone the reply is incomplete, and with all seven values set it
  // is complete.
  auto* counter = stats.mutable_stats()->add_counters();
  counter->set_name("c");
  EXPECT_FALSE(stats.IsInitialized());
  counter->set_id(1);
  counter->set_count(2);
  counter->set_updates(3);
  counter->set_min(0);
  counter->set_max(4);
  counter->set_last(2);
  EXPECT_TRUE(stats.IsInitialized());

  sd::SetDeviceConfiguration set;
  set.add_settings()->set_name("a");  // no value
  EXPECT_FALSE(set.IsInitialized());
  sd::SetDeviceConfiguration parsed;
  // The partial writer lets the setting without a value through, and the check on the receiving
  // side refuses it.
  EXPECT_FALSE(parsed.ParseFromString(set.SerializePartialAsString()));

  // A playback request that names recordings but no archive path.
  sd::StartPlayback play;
  play.add_recordings("r");
  EXPECT_FALSE(play.IsInitialized());
  // These bytes are well formed, one recording "r" in field 1; the parse fails only because field
  // 2, the path, is absent.
  EXPECT_FALSE(sd::StartPlayback().ParseFromString(Bytes("0a 01 72")));
}

}  // namespace
