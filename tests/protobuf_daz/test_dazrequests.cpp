// Wire contract of the server requests, their replies and their errors.
#include <gtest/gtest.h>

#include "dazrequests.pb.h"
#include "schemafixtures.h"
#include "wirecheck.h"

using namespace wirecheck;
using namespace zq::daz;
using namespace schemafixtures;
using zq::ch::ChannelRole_Observer;
using zq::ch::ChannelRole_Producer;

namespace {

// Every request, reply, error and record of the file; the flag says whether
// the message is complete with nothing set.
TEST(DazRequestsSchema, WireNames) {
  // A nested message has an underscore in its C++ class name and a dot in its full name, as in
  // Ping_Reply and Ping.Reply. The flag belongs to each message on its own: GetDataPath is
  // complete when empty, but its reply is not. The errors with a text are false, while the errors
  // of AddChannelMappings and RemoveChannelMappings hold only a list and are true. Messages
  // without fields, such as Ping, appear in this table alone; one with fields also needs an entry
  // in TextErrors or Fields below.
  const NameCase cases[] = {
      {&Ping::default_instance(), "zq.daz.Ping", true},
      {&Ping_Reply::default_instance(), "zq.daz.Ping.Reply", true},
      {&GetDataPath::default_instance(), "zq.daz.GetDataPath", true},
      {&GetDataPath_Reply::default_instance(), "zq.daz.GetDataPath.Reply", false},
      {&GetVersion::default_instance(), "zq.daz.GetVersion", true},
      {&GetVersion_Reply::default_instance(), "zq.daz.GetVersion.Reply", false},
      {&GetProtocolVersion::default_instance(), "zq.daz.GetProtocolVersion", true},
      {&GetProtocolVersion_Reply::default_instance(), "zq.daz.GetProtocolVersion.Reply", false},
      {&GetZQSDKCompatibilityVersion::default_instance(), "zq.daz.GetZQSDKCompatibilityVersion", true},
      {&GetZQSDKCompatibilityVersion_Reply::default_instance(), "zq.daz.GetZQSDKCompatibilityVersion.Reply",
       true},
      {&SetZQSDKCompatibilityVersion::default_instance(), "zq.daz.SetZQSDKCompatibilityVersion", true},
      {&SetZQSDKCompatibilityVersion_Reply::default_instance(), "zq.daz.SetZQSDKCompatibilityVersion.Reply",
       true},
      {&KillServer::default_instance(), "zq.daz.KillServer", true},
      {&KillServer_Reply::default_instance(), "zq.daz.KillServer.Reply", true},
      {&ConnectRemoteDevice::default_instance(), "zq.daz.ConnectRemoteDevice", false},
      {&ConnectRemoteDevice_Reply::default_instance(), "zq.daz.ConnectRemoteDevice.Reply", true},
      {&DisconnectRemoteDevice::default_instance(), "zq.daz.DisconnectRemoteDevice", false},
      {&DisconnectRemoteDevice_Reply::default_instance(), "zq.daz.DisconnectRemoteDevice.Reply", true},
      {&GetLogParameters::default_instance(), "zq.daz.GetLogParameters", true},
      {&GetLogParameters_Reply::default_instance(), "zq.daz.GetLogParameters.Reply", true},
      {&SetLogParameters::default_instance(), "zq.daz.SetLogParameters", true},
      {&SetLogParameters_Reply::default_instance(), "zq.daz.SetLogParameters.Reply", true},
      {&GetDeviceInfos::default_instance(), "zq.daz.GetDeviceInfos", true},
      {&GetDeviceInfos_Reply::default_instance(), "zq.daz.GetDeviceInfos.Reply", true},
      {&GetDeviceInfo::default_instance(), "zq.daz.GetDeviceInfo", false},
      {&GetDeviceInfo_Reply::default_instance(), "zq.daz.GetDeviceInfo.Reply", false},
      {&GetDeviceInfo_Error::default_instance(), "zq.daz.GetDeviceInfo.Error", false},
      {&GetDevicesOfType::default_instance(), "zq.daz.GetDevicesOfType", false},
      {&GetDevicesOfType_Reply::default_instance(), "zq.daz.GetDevicesOfType.Reply", true},
      {&GetChannelsOfType::default_instance(), "zq.daz.GetChannelsOfType", false},
      {&GetChannelsOfType_Reply::default_instance(), "zq.daz.GetChannelsOfType.Reply", true},
      {&GetChannelInfos::default_instance(), "zq.daz.GetChannelInfos", true},
      {&GetChannelInfos_Reply::default_instance(), "zq.daz.GetChannelInfos.Reply", true},
      {&GetChannelMappings::default_instance(), "zq.daz.GetChannelMappings", true},
      {&GetChannelMappings_Reply::default_instance(), "zq.daz.GetChannelMappings.Reply", true},
      {&GetAvailableDeviceApplications::default_instance(), "zq.daz.GetAvailableDeviceApplications", true},
      {&GetAvailableDeviceApplications_Reply::default_instance(),
       "zq.daz.GetAvailableDeviceApplications.Reply", true},
      {&LaunchDeviceApplication::default_instance(), "zq.daz.LaunchDeviceApplication", false},
      {&LaunchDeviceApplication_Reply::default_instance(), "zq.daz.LaunchDeviceApplication.Reply", false},
      {&LaunchDeviceApplication_Error::default_instance(), "zq.daz.LaunchDeviceApplication.Error", false},
      {&KillDeviceApplication::default_instance(), "zq.daz.KillDeviceApplication", false},
      {&KillDeviceApplication_Reply::default_instance(), "zq.daz.KillDeviceApplication.Reply", true},
      {&KillDeviceApplication_Error::default_instance(), "zq.daz.KillDeviceApplication.Error", false},
      {&AddChannelMappings::default_instance(), "zq.daz.AddChannelMappings", true},
      {&AddChannelMappings_Reply::default_instance(), "zq.daz.AddChannelMappings.Reply", true},
      {&AddChannelMappings_Error::default_instance(), "zq.daz.AddChannelMappings.Error", true},
      {&RemoveChannelMappings::default_instance(), "zq.daz.RemoveChannelMappings", true},
      {&RemoveChannelMappings_Reply::default_instance(), "zq.daz.RemoveChannelMappings.Reply", true},
      {&RemoveChannelMappings_Error::default_instance(), "zq.daz.RemoveChannelMappings.Error", true},
      {&ClearChannelMappings::default_instance(), "zq.daz.ClearChannelMappings", true},
      {&ClearChannelMappings_Reply::default_instance(), "zq.daz.ClearChannelMappings.Reply", true},
      {&GetDeviceRequestReplyAddress::default_instance(), "zq.daz.GetDeviceRequestReplyAddress", false},
      {&GetDeviceRequestReplyAddress_Reply::default_instance(), "zq.daz.GetDeviceRequestReplyAddress.Reply",
       false},
      {&PruneDevice::default_instance(), "zq.daz.PruneDevice", false},
      {&PruneDevice_Reply::default_instance(), "zq.daz.PruneDevice.Reply", true},
      {&PruneDevice_Error::default_instance(), "zq.daz.PruneDevice.Error", false},
      {&SetDevicePruneSettings::default_instance(), "zq.daz.SetDevicePruneSettings", false},
      {&SetDevicePruneSettings_Reply::default_instance(), "zq.daz.SetDevicePruneSettings.Reply", true},
      {&GetDevicePruneSettings::default_instance(), "zq.daz.GetDevicePruneSettings", true},
      {&GetDevicePruneSettings_Reply::default_instance(), "zq.daz.GetDevicePruneSettings.Reply", false},
      {&GetServerEventAddress::default_instance(), "zq.daz.GetServerEventAddress", true},
      {&GetServerEventAddress_Reply::default_instance(), "zq.daz.GetServerEventAddress.Reply", false},
      {&GetServerDataEventBroadcastAddress::default_instance(), "zq.daz.GetServerDataEventBroadcastAddress",
       true},
      {&GetServerDataEventBroadcastAddress_Reply::default_instance(),
       "zq.daz.GetServerDataEventBroadcastAddress.Reply", false},
      {&GetServerHeartbeatEventAddress::default_instance(), "zq.daz.GetServerHeartbeatEventAddress", true},
      {&GetServerHeartbeatEventAddress_Reply::default_instance(),
       "zq.daz.GetServerHeartbeatEventAddress.Reply", false},
      {&CreateServerDataEventListenerAddress::default_instance(),
       "zq.daz.CreateServerDataEventListenerAddress", true},
      {&CreateServerDataEventListenerAddress_Reply::default_instance(),
       "zq.daz.CreateServerDataEventListenerAddress.Reply", false},
      {&CreateServerSharedMemory::default_instance(), "zq.daz.CreateServerSharedMemory", false},
      {&CreateServerSharedMemory_Reply::default_instance(), "zq.daz.CreateServerSharedMemory.Reply", false},
      {&DeleteServerSharedMemory::default_instance(), "zq.daz.DeleteServerSharedMemory", false},
      {&DeleteServerSharedMemory_Reply::default_instance(), "zq.daz.DeleteServerSharedMemory.Reply", true},
      {&FindServerSharedMemory::default_instance(), "zq.daz.FindServerSharedMemory", false},
      {&FindServerSharedMemory_Reply::default_instance(), "zq.daz.FindServerSharedMemory.Reply", false},
      {&ResizeServerSharedMemory::default_instance(), "zq.daz.ResizeServerSharedMemory", false},
      {&ResizeServerSharedMemory_Reply::default_instance(), "zq.daz.ResizeServerSharedMemory.Reply", false},
      {&SetPortableSharedMemoryConfiguration::default_instance(),
       "zq.daz.SetPortableSharedMemoryConfiguration", false},
      {&SetPortableSharedMemoryConfiguration_Reply::default_instance(),
       "zq.daz.SetPortableSharedMemoryConfiguration.Reply", true},
      {&ClearPortableSharedMemoryConfiguration::default_instance(),
       "zq.daz.ClearPortableSharedMemoryConfiguration", false},
      {&ClearPortableSharedMemoryConfiguration_Reply::default_instance(),
       "zq.daz.ClearPortableSharedMemoryConfiguration.Reply", true},
      {&GetPortableSharedMemoryConfiguration::default_instance(),
       "zq.daz.GetPortableSharedMemoryConfiguration", false},
      {&GetPortableSharedMemoryConfiguration_Reply::default_instance(),
       "zq.daz.GetPortableSharedMemoryConfiguration.Reply", false},
      {&GetPortableSharedMemoryConfiguration_NotPortable::default_instance(),
       "zq.daz.GetPortableSharedMemoryConfiguration.NotPortable", true},
      {&MapRemotePort::default_instance(), "zq.daz.MapRemotePort", false},
      {&MapRemotePort_Reply::default_instance(), "zq.daz.MapRemotePort.Reply", false},
      {&RegisterSparseDevice::default_instance(), "zq.daz.RegisterSparseDevice", false},
      {&RegisterSparseDevice_Reply::default_instance(), "zq.daz.RegisterSparseDevice.Reply", false},
      {&RegisterSparseDeviceChannels::default_instance(), "zq.daz.RegisterSparseDeviceChannels", false},
      {&RegisterSparseDeviceChannels_Reply::default_instance(), "zq.daz.RegisterSparseDeviceChannels.Reply",
       true},
      {&ReportSparseDeviceInitialized::default_instance(), "zq.daz.ReportSparseDeviceInitialized", false},
      {&ReportSparseDeviceInitialized_Reply::default_instance(), "zq.daz.ReportSparseDeviceInitialized.Reply",
       true},
      {&UnregisterSparseDevice::default_instance(), "zq.daz.UnregisterSparseDevice", false},
      {&UnregisterSparseDevice_Reply::default_instance(), "zq.daz.UnregisterSparseDevice.Reply", true},
      {&UnregisterSparseDeviceChannels::default_instance(), "zq.daz.UnregisterSparseDeviceChannels", false},
      {&UnregisterSparseDeviceChannels_Reply::default_instance(),
       "zq.daz.UnregisterSparseDeviceChannels.Reply", true},
      {&SparseDeviceStatsUpdate::default_instance(), "zq.daz.SparseDeviceStatsUpdate", false},
      {&SparseDeviceStatsUpdate_Reply::default_instance(), "zq.daz.SparseDeviceStatsUpdate.Reply", true},
      {&SparseDeviceStatsUpdate_Error::default_instance(), "zq.daz.SparseDeviceStatsUpdate.Error", false},
      {&SendSparseDeviceEvent::default_instance(), "zq.daz.SendSparseDeviceEvent", false},
      {&SendSparseDeviceEvent_Reply::default_instance(), "zq.daz.SendSparseDeviceEvent.Reply", true},
      {&SendSparseDeviceEvent_Error::default_instance(), "zq.daz.SendSparseDeviceEvent.Error", false},
      {&GetRecordingStatus::default_instance(), "zq.daz.GetRecordingStatus", true},
      {&GetRecordingStatus_Reply::default_instance(), "zq.daz.GetRecordingStatus.Reply", true},
      {&GetPlaybackStatus::default_instance(), "zq.daz.GetPlaybackStatus", true},
      {&GetPlaybackStatus_Reply::default_instance(), "zq.daz.GetPlaybackStatus.Reply", true},
      {&GetRecordingArchivePath::default_instance(), "zq.daz.GetRecordingArchivePath", true},
      {&GetRecordingArchivePath_Reply::default_instance(), "zq.daz.GetRecordingArchivePath.Reply", true},
      {&GetPlaybackArchivePath::default_instance(), "zq.daz.GetPlaybackArchivePath", true},
      {&GetPlaybackArchivePath_Reply::default_instance(), "zq.daz.GetPlaybackArchivePath.Reply", true},
      {&StartRecording::default_instance(), "zq.daz.StartRecording", false},
      {&StartRecording_Reply::default_instance(), "zq.daz.StartRecording.Reply", true},
      {&StartRecording_Error::default_instance(), "zq.daz.StartRecording.Error", false},
      {&StopRecording::default_instance(), "zq.daz.StopRecording", true},
      {&StopRecording_Reply::default_instance(), "zq.daz.StopRecording.Reply", true},
      {&StopRecording_Error::default_instance(), "zq.daz.StopRecording.Error", false},
      {&LoadPlaybackArchive::default_instance(), "zq.daz.LoadPlaybackArchive", false},
      {&LoadPlaybackArchive_Reply::default_instance(), "zq.daz.LoadPlaybackArchive.Reply", false},
      {&LoadPlaybackArchive_Error::default_instance(), "zq.daz.LoadPlaybackArchive.Error", false},
      {&UnloadPlaybackArchive::default_instance(), "zq.daz.UnloadPlaybackArchive", true},
      {&UnloadPlaybackArchive_Reply::default_instance(), "zq.daz.UnloadPlaybackArchive.Reply", false},
      {&UnloadPlaybackArchive_Error::default_instance(), "zq.daz.UnloadPlaybackArchive.Error", false},
      {&StartPlayback::default_instance(), "zq.daz.StartPlayback", false},
      {&StartPlayback_Reply::default_instance(), "zq.daz.StartPlayback.Reply", false},
      {&StartPlayback_Error::default_instance(), "zq.daz.StartPlayback.Error", false},
      {&StopPlayback::default_instance(), "zq.daz.StopPlayback", true},
      {&StopPlayback_Reply::default_instance(), "zq.daz.StopPlayback.Reply", false},
      {&StopPlayback_Error::default_instance(), "zq.daz.StopPlayback.Error", false},
      {&GetDeviceStats::default_instance(), "zq.daz.GetDeviceStats", true},
      {&GetDeviceStats_Reply::default_instance(), "zq.daz.GetDeviceStats.Reply", true},
      {&GetDeviceStats_Error::default_instance(), "zq.daz.GetDeviceStats.Error", false},
      {&EnableAutomaticStatsCollection::default_instance(), "zq.daz.EnableAutomaticStatsCollection", false},
      {&EnableAutomaticStatsCollection_Reply::default_instance(),
       "zq.daz.EnableAutomaticStatsCollection.Reply", true},
      {&EnableAutomaticStatsCollection_Error::default_instance(),
       "zq.daz.EnableAutomaticStatsCollection.Error", false},
      {&ResendLatestChannelData::default_instance(), "zq.daz.ResendLatestChannelData", true},
      {&ResendLatestChannelData_Reply::default_instance(), "zq.daz.ResendLatestChannelData.Reply", true},
      {&GetLatestChannelData::default_instance(), "zq.daz.GetLatestChannelData", true},
      {&GetLatestChannelData_Reply::default_instance(), "zq.daz.GetLatestChannelData.Reply", true},
      {&SetAbsoluteChannelData::default_instance(), "zq.daz.SetAbsoluteChannelData", false},
      {&SetAbsoluteChannelData_Reply::default_instance(), "zq.daz.SetAbsoluteChannelData.Reply", true},
      {&SetAbsoluteChannelData_Error::default_instance(), "zq.daz.SetAbsoluteChannelData.Error", false},
      {&GetAbsoluteChannelData::default_instance(), "zq.daz.GetAbsoluteChannelData", false},
      {&GetAbsoluteChannelData_Reply::default_instance(), "zq.daz.GetAbsoluteChannelData.Reply", false},
      {&GetAbsoluteChannelData_Error::default_instance(), "zq.daz.GetAbsoluteChannelData.Error", false},
      {&ResetAbsoluteChannelData::default_instance(), "zq.daz.ResetAbsoluteChannelData", false},
      {&ResetAbsoluteChannelData_Reply::default_instance(), "zq.daz.ResetAbsoluteChannelData.Reply", true},
      {&ResetAbsoluteChannelData_Error::default_instance(), "zq.daz.ResetAbsoluteChannelData.Error", false},
      {&RegisterDeviceApplication::default_instance(), "zq.daz.RegisterDeviceApplication", false},
      {&RegisterDeviceApplication_Reply::default_instance(), "zq.daz.RegisterDeviceApplication.Reply", false},
      {&RegisterDeviceApplication_Error::default_instance(), "zq.daz.RegisterDeviceApplication.Error", false},
      {&ReportDeviceApplicationInitialized::default_instance(), "zq.daz.ReportDeviceApplicationInitialized",
       false},
      {&ReportDeviceApplicationInitialized_Reply::default_instance(),
       "zq.daz.ReportDeviceApplicationInitialized.Reply", true},
      {&ReportDeviceApplicationInitialized_Error::default_instance(),
       "zq.daz.ReportDeviceApplicationInitialized.Error", false},
      {&UnregisterDeviceApplication::default_instance(), "zq.daz.UnregisterDeviceApplication", false},
      {&UnregisterDeviceApplication_Reply::default_instance(), "zq.daz.UnregisterDeviceApplication.Reply",
       true},
      {&DeviceApplicationInfo::default_instance(), "zq.daz.DeviceApplicationInfo", false},
      {&GetDeviceApplicationInfos::default_instance(), "zq.daz.GetDeviceApplicationInfos", true},
      {&GetDeviceApplicationInfos_Reply::default_instance(), "zq.daz.GetDeviceApplicationInfos.Reply", true},
      {&GetDevicePropertyInfo::default_instance(), "zq.daz.GetDevicePropertyInfo", true},
      {&GetDevicePropertyInfo_Reply::default_instance(), "zq.daz.GetDevicePropertyInfo.Reply", false},
      {&GetDevicePropertyInfo_Error::default_instance(), "zq.daz.GetDevicePropertyInfo.Error", false},
      {&RegisterZQSDKApplication::default_instance(), "zq.daz.RegisterZQSDKApplication", false},
      {&RegisterZQSDKApplication_Reply::default_instance(), "zq.daz.RegisterZQSDKApplication.Reply", false},
      {&RegisterZQSDKApplication_Error::default_instance(), "zq.daz.RegisterZQSDKApplication.Error", false},
      {&UnregisterZQSDKApplication::default_instance(), "zq.daz.UnregisterZQSDKApplication", false},
      {&UnregisterZQSDKApplication_Reply::default_instance(), "zq.daz.UnregisterZQSDKApplication.Reply",
       true},
      {&ZQSDKApplicationInfo::default_instance(), "zq.daz.ZQSDKApplicationInfo", false},
      {&GetZQSDKApplicationInfos::default_instance(), "zq.daz.GetZQSDKApplicationInfos", true},
      {&GetZQSDKApplicationInfos_Reply::default_instance(), "zq.daz.GetZQSDKApplicationInfos.Reply", true},
  };
  for (const auto& c : cases) CheckNameCase(c);
}

// The single-text errors: one required string "message"; an empty text still
// counts as an error, an absent one does not.
template <typename... Errors>
void CheckTextErrors() {
  // The lambda takes a typed null pointer just to learn the type E; the pointer is never
  // dereferenced. The fold expression after it calls the lambda once for each type in the pack, in
  // the order they are listed.
  auto check = []<typename E>(E*) {
    E e;
    // All types run through the same source lines, so without this trace a failure would not say
    // which error message it belongs to.
    SCOPED_TRACE(e.GetTypeName());
    EXPECT_FALSE(e.IsInitialized());
    e.set_message("");
    EXPECT_TRUE(e.IsInitialized());
    e.set_message("why");
    // 0A is the tag of field 1 with a length, 03 the length, and 77 68 79 the letters of "why". An
    // error that used another field number or a second field would not match.
    EXPECT_EQ(Hex(e.SerializeAsString()), "0A 03 77 68 79");
    E back;
    // A failed ASSERT returns from the lambda only, so the types after this one are still checked.
    ASSERT_TRUE(back.ParseFromString(e.SerializeAsString()));
    EXPECT_EQ(back.message(), "why");
  };
  (check(static_cast<Errors*>(nullptr)), ...);
}

TEST(DazRequestsSchema, TextErrors) {
  // The list is kept by hand, and an error type that is not named here is not checked by this
  // test. The errors of AddChannelMappings and RemoveChannelMappings do not belong in it: they
  // carry the failed mappings instead of a text and have their rows in the Fields table.
  CheckTextErrors<RegisterDeviceApplication_Error, ReportDeviceApplicationInitialized_Error,
                  LaunchDeviceApplication_Error, KillDeviceApplication_Error, RegisterZQSDKApplication_Error,
                  GetDeviceInfo_Error, GetDevicePropertyInfo_Error, PruneDevice_Error,
                  SendSparseDeviceEvent_Error, SparseDeviceStatsUpdate_Error, GetDeviceStats_Error,
                  EnableAutomaticStatsCollection_Error, GetAbsoluteChannelData_Error,
                  SetAbsoluteChannelData_Error, ResetAbsoluteChannelData_Error, StartRecording_Error,
                  StopRecording_Error, LoadPlaybackArchive_Error, UnloadPlaybackArchive_Error,
                  StartPlayback_Error, StopPlayback_Error>();
}

// Every other message with fields, each field set once.
TEST(DazRequestsSchema, Fields) {
  // A row holds a label, a builder, the expected bytes and the numbers of the required fields; an
  // empty list matches a true flag in the name table. The library writes known fields in ascending
  // number order, so the expected bytes follow the numbers and not the order of the setter calls.
  // Rows with FromHex spell the bytes out. Where two fields have the same type, distinct values
  // make a swapped pair of numbers visible.
  const FieldCase cases[] = {
        // Server administration
        {"GetDataPath.Reply", [] { return Make<GetDataPath_Reply>([](auto& m) { m.set_data_path("/d"); }); },
         Wire().Bytes(1, "/d"), {1}},
        {"GetVersion.Reply", [] { return Make<GetVersion_Reply>([](auto& m) {
             // A negative integer is sign-extended to 64 bits before it is encoded, so -1 takes
             // ten bytes: nine FF and a final 01 after the tag 08. The other three numbers follow
             // as 10 02, 18 03 and 20 04. Only the major number is required.
             m.set_major(-1);
             m.set_minor(2);
             m.set_patch(3);
             m.set_build(4); }); },
         FromHex("08 FF FF FF FF FF FF FF FF FF 01 10 02 18 03 20 04"), {1}},
        {"GetProtocolVersion.Reply", [] { return Make<GetProtocolVersion_Reply>([](auto& m) {
             // Both numbers are required, so a reply that gives just the current protocol number
             // cannot be sent.
             m.set_protocol_version(5);
             m.set_minimum_protocol_version(3); }); },
         Wire().Int(1, 5).Int(2, 3), {1, 2}},
        {"GetLogParameters.Reply", [] { return Make<GetLogParameters_Reply>([](auto& m) {
             // Each argument is a separate entry of field 1 and the order is kept, so "-v" stays
             // ahead of "2". An empty list is a complete reply.
             m.add_arguments("-v");
             m.add_arguments("2"); }); },
         Wire().Bytes(1, "-v").Bytes(1, "2"), {}},
        {"SetLogParameters", [] { return Make<SetLogParameters>([](auto& m) { m.add_arguments("-q"); }); },
         Wire().Bytes(1, "-q"), {}},
        {"GetZQSDKCompatibilityVersion.Reply", [] { return Make<GetZQSDKCompatibilityVersion_Reply>([](auto& m) {
             // Unlike in GetVersion.Reply, even the major number is optional here, so an empty
             // reply is complete. A reader has to ask for presence to tell a number that was not
             // sent from one that was sent as 0.
             m.set_major(1);
             m.set_minor(-2);
             m.set_patch(3);
             m.set_build(4); }); },
         Wire().Int(1, 1).Int(2, -2).Int(3, 3).Int(4, 4), {}},
        {"SetZQSDKCompatibilityVersion", [] { return Make<SetZQSDKCompatibilityVersion>([](auto& m) {
             m.set_major(1);
             m.set_minor(2);
             m.set_patch(3);
             // The request uses the same four numbers as the reply above, also all optional. The
             // sign sits on a different field this time: -4 is written as FC, eight times FF, and
             // 01.
             m.set_build(-4); }); },
         Wire().Int(1, 1).Int(2, 2).Int(3, 3).Int(4, -4), {}},

        // Remote devices
        {"ConnectRemoteDevice", [] { return Make<ConnectRemoteDevice>([](auto& m) {
             m.set_device("s");
             // The port is a plain signed integer and the message does not check its range: -1
             // encodes and counts as set. A receiver that needs a usable port has to check the
             // value itself. In the expected bytes 0A 01 73 is the device and 10 starts the port.
             m.set_port(-1); }); },
         FromHex("0A 01 73 10 FF FF FF FF FF FF FF FF FF 01"), {1, 2}},
        {"DisconnectRemoteDevice", [] { return Make<DisconnectRemoteDevice>([](auto& m) { m.set_device("s"); }); },
         Wire().Bytes(1, "s"), {1}},
        {"MapRemotePort, switch false", [] { return Make<MapRemotePort>([](auto& m) {
             m.set_port(7000);
             // The flag is required, so false has to be set and is written as 10 00. Leaving it
             // out is not the same as sending false: the request would be incomplete.
             m.set_flag(false); }); },
         Wire().Int(1, 7000).Bool(2, false), {1, 2}},
        {"MapRemotePort.Reply", [] { return Make<MapRemotePort_Reply>([](auto& m) { m.set_port(7001); }); },
         Wire().Int(1, 7001), {1}},

        // Device applications
        {"RegisterDeviceApplication", [] { return Make<RegisterDeviceApplication>([](auto& m) {
             m.set_application_name("joy");
             m.set_application_label("Joy");
             // 0xFFFFFFFF does not fit a signed 32-bit integer. In a 64-bit field it stays
             // positive and takes five bytes, FF FF FF FF 0F; a signed 32-bit field would make it
             // -1 and write ten.
             m.set_process_id(0xFFFFFFFFll);
             // Field 4 is missing from the required list, so a registration without this flag is
             // still complete.
             m.set_registration_flag(true); }); },
         Wire().Bytes(1, "joy").Bytes(2, "Joy").Int(3, 0xFFFFFFFFll).Bool(4, true), {1, 2, 3}},
        {"RegisterDeviceApplication.Reply",
         [] { return Make<RegisterDeviceApplication_Reply>([](auto& m) { m.set_application_id(9); }); },
         Wire().Varint(1, 9), {1}},
        {"ReportDeviceApplicationInitialized",
         [] { return Make<ReportDeviceApplicationInitialized>([](auto& m) { m.set_application_id(9); }); },
         Wire().Varint(1, 9), {1}},
        {"UnregisterDeviceApplication",
         [] { return Make<UnregisterDeviceApplication>([](auto& m) { m.set_application_id(9); }); },
         Wire().Varint(1, 9), {1}},
        {"LaunchDeviceApplication", [] { return Make<LaunchDeviceApplication>([](auto& m) {
             m.set_application_name("joy");
             // The option is optional although it sits between two required fields, hence the list
             // {1, 3}. The flag after it must be set even when it is false.
             m.set_launch_option("-x");
             m.set_launch_flag(false); }); },
         Wire().Bytes(1, "joy").Bytes(2, "-x").Bool(3, false), {1, 3}},
        {"LaunchDeviceApplication.Reply",
         [] { return Make<LaunchDeviceApplication_Reply>([](auto& m) { m.set_process_id(1ll << 40); }); },
         Wire().Int(1, 1ll << 40), {1}},
        {"KillDeviceApplication",
         [] { return Make<KillDeviceApplication>([](auto& m) { m.set_application_id(4); }); },
         Wire().Varint(1, 4), {1}},
        {"GetAvailableDeviceApplications.Reply", [] { return Make<GetAvailableDeviceApplications_Reply>([](auto& m) {
             m.add_application_names("a");
             m.add_application_names("b"); }); },
         Wire().Bytes(1, "a").Bytes(1, "b"), {}},
        {"DeviceApplicationInfo", [] { return Make<DeviceApplicationInfo>([](auto& m) {
             m.set_application_id(9);
             *m.mutable_description() = DeviceApplication();
             m.set_initialized(true);
             // The ids are signed, so -1 is written in ten bytes. Each id has its own tag, 20, and
             // the list may be empty, which is why the required numbers end at 3.
             m.add_device_ids(-1);
             m.add_device_ids(2); }); },
         Wire().Varint(1, 9).Msg(2, DeviceApplication()).Bool(3, true).Int(4, -1).Int(4, 2), {1, 2, 3}},
        {"GetDeviceApplicationInfos.Reply", [] { return Make<GetDeviceApplicationInfos_Reply>([](auto& m) {
             // The returned pointer refers to an entry inside the reply, which keeps ownership, so
             // the setters below fill that entry in place. The expected bytes are nested the same
             // way: the inner record is encoded first and then wrapped as field 1 with its length.
             DeviceApplicationInfo* i = m.add_application_infos();
             i->set_application_id(1);
             *i->mutable_description() = DeviceApplication();
             // The flag is required in DeviceApplicationInfo. Without this call the reply would be
             // incomplete, even though the reply itself has no required field.
             i->set_initialized(false); }); },
         Wire().Msg(1, Wire().Varint(1, 1).Msg(2, DeviceApplication()).Bool(3, false)), {}},

        // SDK applications
        {"RegisterZQSDKApplication", [] { return Make<RegisterZQSDKApplication>([](auto& m) {
             m.set_application_name("sdk");
             // The largest unsigned 64-bit value takes ten bytes, nine FF and a final 01. It shows
             // that the process id is carried at full width and is not cut to 32 bits.
             m.set_process_id(~0ull); }); },
         Wire().Bytes(1, "sdk").Varint(2, ~0ull), {1, 2}},
        {"RegisterZQSDKApplication.Reply",
         [] { return Make<RegisterZQSDKApplication_Reply>([](auto& m) { m.set_application_id(5); }); },
         Wire().Varint(1, 5), {1}},
        {"UnregisterZQSDKApplication",
         [] { return Make<UnregisterZQSDKApplication>([](auto& m) { m.set_application_id(5); }); },
         Wire().Varint(1, 5), {1}},
        {"ZQSDKApplicationInfo", [] { return Make<ZQSDKApplicationInfo>([](auto& m) {
             m.set_application_id(5);
             *m.mutable_description() = SdkApplication();
             // This record has no initialized flag, so the device ids are field 3 here, while in
             // DeviceApplicationInfo they are field 4. The two records look alike but cannot be
             // decoded as one another.
             m.add_device_ids(3); }); },
         Wire().Varint(1, 5).Msg(2, SdkApplication()).Int(3, 3), {1, 2}},
        {"GetZQSDKApplicationInfos.Reply", [] { return Make<GetZQSDKApplicationInfos_Reply>([](auto& m) {
             // No device ids are added, and an empty repeated field leaves no trace in the bytes:
             // the entry ends after its description.
             ZQSDKApplicationInfo* i = m.add_application_infos();
             i->set_application_id(5);
             *i->mutable_description() = SdkApplication(); }); },
         Wire().Msg(1, Wire().Varint(1, 5).Msg(2, SdkApplication())), {}},

        // Sparse device registration
        {"RegisterSparseDevice", [] { return Make<RegisterSparseDevice>([](auto& m) {
             *m.mutable_description() = SparseDevice();
             // To the message the address is plain text; it is not parsed or checked when it is
             // set or encoded. It is required next to the description, so a device cannot be
             // registered without saying where it takes requests.
             m.set_request_reply_address("SOCKET:127.0.0.1:5000?sparseDevice.pad"); }); },
         Wire().Msg(1, SparseDevice()).Bytes(2, "SOCKET:127.0.0.1:5000?sparseDevice.pad"), {1, 2}},
        {"RegisterSparseDevice.Reply", [] { return Make<RegisterSparseDevice_Reply>([](auto& m) {
             m.set_device_id(12);
             // The receiver can count on this flag being there: a reply with the id alone does not
             // decode.
             m.set_stats_enabled(true); }); },
         Wire().Int(1, 12).Bool(2, true), {1, 2}},
        {"ReportSparseDeviceInitialized",
         [] { return Make<ReportSparseDeviceInitialized>([](auto& m) { m.set_device_id(12); }); },
         Wire().Int(1, 12), {1}},
        {"UnregisterSparseDevice", [] { return Make<UnregisterSparseDevice>([](auto& m) {
             // Both the id and the name are required, so neither is enough on its own to
             // unregister a device.
             m.set_device_id(12);
             m.set_device_name("pad"); }); },
         Wire().Int(1, 12).Bytes(2, "pad"), {1, 2}},
        {"GetDeviceRequestReplyAddress", [] { return Make<GetDeviceRequestReplyAddress>([](auto& m) {
             m.set_device_name("pad");
             // The flag is required and is written as 10 00 when false. The requester name after
             // it is optional, so the list is {1, 2}.
             m.set_flag(false);
             m.set_requester_name("me"); }); },
         Wire().Bytes(1, "pad").Bool(2, false).Bytes(3, "me"), {1, 2}},
        {"GetDeviceRequestReplyAddress.Reply",
         [] { return Make<GetDeviceRequestReplyAddress_Reply>([](auto& m) { m.set_address("LOOPBACK:x"); }); },
         Wire().Bytes(1, "LOOPBACK:x"), {1}},

        // Device queries and pruning
        {"GetDeviceInfos.Reply", [] { return Make<GetDeviceInfos_Reply>([](auto& m) {
             *m.add_device_infos() = Device();
             *m.add_device_infos() = Device(); }); },
         Wire().Msg(1, Device()).Msg(1, Device()), {}},
        {"GetDeviceInfo", [] { return Make<GetDeviceInfo>([](auto& m) { m.set_device_name("pad"); }); },
         Wire().Bytes(1, "pad"), {1}},
        {"GetDeviceInfo.Reply",
         [] { return Make<GetDeviceInfo_Reply>([](auto& m) { *m.mutable_device_info() = Device(); }); },
         Wire().Msg(1, Device()), {1}},
        {"GetDevicesOfType", [] { return Make<GetDevicesOfType>([](auto& m) { m.set_device_type("HandTracking"); }); },
         Wire().Bytes(1, "HandTracking"), {1}},
        {"GetDevicesOfType.Reply",
         [] { return Make<GetDevicesOfType_Reply>([](auto& m) { m.add_device_names("hands"); }); },
         Wire().Bytes(1, "hands"), {}},
        {"GetDevicePropertyInfo.Reply",
         [] { return Make<GetDevicePropertyInfo_Reply>([](auto& m) { *m.mutable_property_info() = PropertyInfo(); }); },
         Wire().Msg(1, PropertyInfo()), {1}},
        {"GetDevicePruneSettings.Reply", [] { return Make<GetDevicePruneSettings_Reply>([](auto& m) {
             m.set_first_setting(30);
             m.set_second_setting(5); }); },
         Wire().Varint(1, 30).Varint(2, 5), {1, 2}},
        {"SetDevicePruneSettings", [] { return Make<SetDevicePruneSettings>([](auto& m) {
             // Both settings are required, as in the reply above. A sender that wants to change
             // just one of them has to send the other as well, for instance with the value it got
             // from GetDevicePruneSettings.
             m.set_first_setting(31);
             m.set_second_setting(6); }); },
         Wire().Varint(1, 31).Varint(2, 6), {1, 2}},
        {"PruneDevice", [] { return Make<PruneDevice>([](auto& m) { m.set_device_name("pad"); }); },
         Wire().Bytes(1, "pad"), {1}},

        // Device events and statistics
        {"SendSparseDeviceEvent", [] { return Make<SendSparseDeviceEvent>([](auto& m) {
             m.set_device_id(12);
             m.set_event_type("zq.sd.HeadposeResetEvent");
             // The event data is opaque to this message. The bytes 00 80 need the explicit length
             // because of the leading NUL, and 80 on its own is not valid UTF-8, so the row stands
             // for data that is not text.
             m.set_event_data(std::string("\0\x80", 2)); }); },
         Wire().Int(1, 12).Bytes(2, "zq.sd.HeadposeResetEvent").Bytes(3, std::string("\0\x80", 2)), {1, 2, 3}},
        {"SparseDeviceStatsUpdate, empty collection", [] { return Make<SparseDeviceStatsUpdate>([](auto& m) {
             m.set_device_id(12);
             m.set_device_name("pad");
             // Calling mutable_stats without filling it in marks the collection present but empty,
             // which satisfies required field 3. The bytes read 08 0C for id 12, 12 03 70 61 64
             // for "pad" and 1A 00 for the empty collection. A collection with a half-filled
             // counter is another matter and appears among the incomplete cases below.
             m.mutable_stats(); }); },
         FromHex("08 0C 12 03 70 61 64 1A 00"), {1, 2, 3}},
        {"GetDeviceStats", [] { return Make<GetDeviceStats>([](auto& m) {
             // The names are entries of field 1 in the order they were added. The list may be
             // empty, and the request is complete even then.
             m.add_device_names("pad");
             m.add_device_names("hands"); }); },
         Wire().Bytes(1, "pad").Bytes(1, "hands"), {}},
        {"GetDeviceStats.Reply",
         [] { return Make<GetDeviceStats_Reply>([](auto& m) { *m.add_device_stats() = StatEntry(); }); },
         Wire().Msg(1, StatEntry()), {}},
        {"EnableAutomaticStatsCollection, off",
         [] { return Make<EnableAutomaticStatsCollection>([](auto& m) { m.set_enable(false); }); },
         Wire().Bool(1, false), {1}},

        // Channel registration and queries
        {"RegisterSparseDeviceChannels", [] { return Make<RegisterSparseDeviceChannels>([](auto& m) {
             // Only the device id is required. Each channel becomes its own entry of field 2, and
             // the order of the add calls is kept, so a before c. The two channels differ in role
             // so that both values, 0 and 1, pass through the nested record.
             m.set_device_id(12);
             *m.add_channels() = Channel("a", ChannelRole_Producer);
             *m.add_channels() = Channel("c", ChannelRole_Observer);
             // The flag is optional, but once set to false it is written as 18 00, so a receiver
             // can tell an explicit false from no choice at all.
             m.set_automap_producer_channels(false); }); },
         Wire().Int(1, 12).Msg(2, Channel("a", ChannelRole_Producer)).Msg(2, Channel("c", ChannelRole_Observer))
             .Bool(3, false), {1}},
        {"RegisterSparseDeviceChannels.Reply", [] { return Make<RegisterSparseDeviceChannels_Reply>([](auto& m) {
             // Each id carries its own tag: 08 07 is id 7 and 08 08 is id 8, where the first 08 of
             // the second pair is the tag and the second is the value. The packed form of the same
             // list, 0A 02 07 08, is accepted on reading but not written.
             m.add_channel_ids(7);
             m.add_channel_ids(8); }); },
         FromHex("08 07 08 08"), {}},
        {"UnregisterSparseDeviceChannels", [] { return Make<UnregisterSparseDeviceChannels>([](auto& m) {
             m.set_device_id(12);
             // The ids are field 2 because the device id takes field 1; in the registration reply
             // above they are field 1. With no ids the request is still complete.
             m.add_channel_ids(7); }); },
         Wire().Int(1, 12).Int(2, 7), {1}},
        {"GetChannelInfos.Reply",
         [] { return Make<GetChannelInfos_Reply>([](auto& m) { *m.add_channel_infos() = ChannelRecord(); }); },
         Wire().Msg(1, ChannelRecord()), {}},
        {"GetChannelsOfType", [] { return Make<GetChannelsOfType>([](auto& m) {
             m.set_channel_type("zq.sd.Pose");
             // The flag is optional; the channel type alone makes a complete request.
             m.set_query_flag(true); }); },
         Wire().Bytes(1, "zq.sd.Pose").Bool(2, true), {1}},
        {"GetChannelsOfType.Reply",
         [] { return Make<GetChannelsOfType_Reply>([](auto& m) { m.add_channel_names("head"); }); },
         Wire().Bytes(1, "head"), {}},

        // Channel mappings
        {"AddChannelMappings", [] { return Make<AddChannelMappings>([](auto& m) {
             *m.add_mappings() = Mapping("pad", "keys");
             *m.add_mappings() = Mapping("pad", "mouse"); }); },
         Wire().Msg(1, Mapping("pad", "keys")).Msg(1, Mapping("pad", "mouse")), {}},
        {"AddChannelMappings.Error",
         [] { return Make<AddChannelMappings_Error>([](auto& m) { *m.add_failed_mappings() = Mapping("pad", "keys"); }); },
         Wire().Msg(1, Mapping("pad", "keys")), {}},
        {"RemoveChannelMappings",
         [] { return Make<RemoveChannelMappings>([](auto& m) { *m.add_mappings() = Mapping("pad", "keys"); }); },
         Wire().Msg(1, Mapping("pad", "keys")), {}},
        {"RemoveChannelMappings.Error", [] { return Make<RemoveChannelMappings_Error>([](auto& m) {
             *m.add_failed_mappings() = Mapping("pad", "keys"); }); },
         Wire().Msg(1, Mapping("pad", "keys")), {}},
        {"GetChannelMappings.Reply", [] { return Make<GetChannelMappings_Reply>([](auto& m) {
             *m.add_mappings() = Mapping("pad", "keys");
             *m.add_extra_mappings() = Mapping("other", "keys"); }); },
         Wire().Msg(1, Mapping("pad", "keys")).Msg(2, Mapping("other", "keys")), {}},

        // Channel data
        {"GetLatestChannelData",
         [] { return Make<GetLatestChannelData>([](auto& m) { m.add_channel_names("head"); }); },
         Wire().Bytes(1, "head"), {}},
        {"GetLatestChannelData.Reply",
         [] { return Make<GetLatestChannelData_Reply>([](auto& m) { *m.add_channel_data() = NamedData(); }); },
         Wire().Msg(1, NamedData()), {}},
        {"SetAbsoluteChannelData, switch false", [] { return Make<SetAbsoluteChannelData>([](auto& m) {
             *m.mutable_channel_data() = NamedData();
             // Field 4 follows field 1 directly, since numbers 2 and 3 are not in use; the last
             // test shows what happens when a peer sends them. The flag is optional, but a false
             // that has been set is still written, as 20 00.
             m.set_update_flag(false); }); },
         Wire().Msg(1, NamedData()).Bool(4, false), {1}},
        {"GetAbsoluteChannelData",
         [] { return Make<GetAbsoluteChannelData>([](auto& m) { m.set_channel_name("head"); }); },
         Wire().Bytes(1, "head"), {1}},
        {"GetAbsoluteChannelData.Reply",
         [] { return Make<GetAbsoluteChannelData_Reply>([](auto& m) { *m.mutable_channel_data() = NamedData(); }); },
         Wire().Msg(1, NamedData()), {1}},
        {"ResetAbsoluteChannelData",
         [] { return Make<ResetAbsoluteChannelData>([](auto& m) { m.set_channel_name("head"); }); },
         Wire().Bytes(1, "head"), {1}},

        // Server addresses
        {"GetServerEventAddress.Reply",
         [] { return Make<GetServerEventAddress_Reply>([](auto& m) { m.set_address("SOCKET:e"); }); },
         Wire().Bytes(1, "SOCKET:e"), {1}},
        {"GetServerDataEventBroadcastAddress.Reply",
         [] { return Make<GetServerDataEventBroadcastAddress_Reply>([](auto& m) { m.set_address("SOCKET:b"); }); },
         Wire().Bytes(1, "SOCKET:b"), {1}},
        {"GetServerHeartbeatEventAddress.Reply",
         [] { return Make<GetServerHeartbeatEventAddress_Reply>([](auto& m) { m.set_address("SOCKET:h"); }); },
         Wire().Bytes(1, "SOCKET:h"), {1}},
        {"CreateServerDataEventListenerAddress",
         [] { return Make<CreateServerDataEventListenerAddress>([](auto& m) { m.set_device_id(-12); }); },
         Wire().Int(1, -12), {}},
        {"CreateServerDataEventListenerAddress.Reply",
         [] { return Make<CreateServerDataEventListenerAddress_Reply>([](auto& m) { m.set_address(""); }); },
         Wire().Bytes(1, ""), {1}},

        // Server shared memory
        {"CreateServerSharedMemory", [] { return Make<CreateServerSharedMemory>([](auto& m) {
             m.set_name("buf");
             // 1 << 32 is the smallest value that no longer fits 32 bits; a shortened size would
             // come out as 0. It is encoded as 80 80 80 80 10.
             m.set_size(1ull << 32);
             m.set_resizable(true); }); },
         Wire().Bytes(1, "buf").Varint(2, 1ull << 32).Bool(3, true), {1, 2, 3}},
        {"CreateServerSharedMemory.Reply", [] { return Make<CreateServerSharedMemory_Reply>([](auto& m) {
             // Three names of the same type stand side by side, so each gets a different value:
             // with equal ones, swapped field numbers would go unnoticed. All five fields are
             // required.
             m.set_memory_name("m");
             m.set_generation_name("g");
             m.set_mutex_name("x");
             m.set_size(64);
             m.set_resizable(false); }); },
         Wire().Bytes(1, "m").Bytes(2, "g").Bytes(3, "x").Varint(4, 64).Bool(5, false), {1, 2, 3, 4, 5}},
        {"DeleteServerSharedMemory",
         [] { return Make<DeleteServerSharedMemory>([](auto& m) { m.set_name("buf"); }); },
         Wire().Bytes(1, "buf"), {1}},
        {"FindServerSharedMemory", [] { return Make<FindServerSharedMemory>([](auto& m) { m.set_name("buf"); }); },
         Wire().Bytes(1, "buf"), {1}},
        {"FindServerSharedMemory.Reply, not portable", [] { return Make<FindServerSharedMemory_Reply>([](auto& m) {
             m.set_found(true);
             m.set_memory_name("m");
             m.set_generation_name("g");
             m.set_mutex_name("x");
             m.set_size(64);
             m.set_resizable(true);
             // Fields 1 to 6 are required, but this one is a member of a oneof and cannot be. It
             // is therefore in the expected bytes and not in the list.
             m.set_not_portable(true); }); },
         Wire().Bool(1, true).Bytes(2, "m").Bytes(3, "g").Bytes(4, "x").Varint(5, 64).Bool(6, true).Bool(7, true),
         {1, 2, 3, 4, 5, 6}},
        {"FindServerSharedMemory.Reply, configuration", [] { return Make<FindServerSharedMemory_Reply>([](auto& m) {
             // Even when nothing was found, the other five required fields must be set, here to
             // empty strings, 0 and false. Without them the reply could not be sent, so a reader
             // has to look at the found flag before it uses the names.
             m.set_found(false);
             m.set_memory_name("");
             m.set_generation_name("");
             m.set_mutex_name("");
             m.set_size(0);
             m.set_resizable(false);
             *m.mutable_configuration() = Configuration(); }); },
         Wire().Bool(1, false).Bytes(2, "").Bytes(3, "").Bytes(4, "").Varint(5, 0).Bool(6, false)
             .Msg(8, Configuration()), {1, 2, 3, 4, 5, 6}},
        {"ResizeServerSharedMemory", [] { return Make<ResizeServerSharedMemory>([](auto& m) {
             m.set_name("buf");
             m.set_size(128); }); },
         Wire().Bytes(1, "buf").Varint(2, 128), {1, 2}},
        {"ResizeServerSharedMemory.Reply", [] { return Make<ResizeServerSharedMemory_Reply>([](auto& m) {
             // Unlike the reply to CreateServerSharedMemory, this one has no resizable flag, so it
             // ends with the size in field 4.
             m.set_memory_name("m2");
             m.set_generation_name("g2");
             m.set_mutex_name("x2");
             m.set_size(128); }); },
         Wire().Bytes(1, "m2").Bytes(2, "g2").Bytes(3, "x2").Varint(4, 128), {1, 2, 3, 4}},
        {"GetPortableSharedMemoryConfiguration",
         [] { return Make<GetPortableSharedMemoryConfiguration>([](auto& m) { m.set_name("buf"); }); },
         Wire().Bytes(1, "buf"), {1}},
        {"GetPortableSharedMemoryConfiguration.Reply", [] { return Make<GetPortableSharedMemoryConfiguration_Reply>(
             [](auto& m) { *m.mutable_configuration() = Configuration(); }); },
         Wire().Msg(1, Configuration()), {1}},
        {"SetPortableSharedMemoryConfiguration", [] { return Make<SetPortableSharedMemoryConfiguration>([](auto& m) {
             m.set_name("buf");
             *m.mutable_configuration() = Configuration(); }); },
         Wire().Bytes(1, "buf").Msg(2, Configuration()), {1, 2}},
        {"ClearPortableSharedMemoryConfiguration",
         [] { return Make<ClearPortableSharedMemoryConfiguration>([](auto& m) { m.set_name("buf"); }); },
         Wire().Bytes(1, "buf"), {1}},

        // Recording and playback: the archive path leads StartRecording, the
        // session name leads the two playback replies.
        {"GetRecordingStatus", [] { return Make<GetRecordingStatus>([](auto& m) { m.set_session_name("s"); }); },
         Wire().Bytes(1, "s"), {}},
        {"GetRecordingStatus.Reply", [] { return Make<GetRecordingStatus_Reply>([](auto& m) {
             // Names and statuses are two separate lists, and nothing in the message ties their
             // lengths together: one name beside two statuses is a complete reply. A reader that
             // pairs them by index has to compare the sizes first. The bytes are 0A 01 73 for the
             // name, then 10 01 and 10 05 for the statuses.
             m.add_session_names("s");
             m.add_statuses(GetRecordingStatus::Status1);
             m.add_statuses(GetRecordingStatus::Status5); }); },
         FromHex("0A 01 73 10 01 10 05"), {}},
        {"GetPlaybackStatus", [] { return Make<GetPlaybackStatus>([](auto& m) { m.set_session_name("s"); }); },
         Wire().Bytes(1, "s"), {}},
        {"GetPlaybackStatus.Reply", [] { return Make<GetPlaybackStatus_Reply>([](auto& m) {
             m.add_session_names("s");
             // Statuses keep the order in which they were added and are not sorted, so 6 comes
             // before 2. Status6 exists only for playback; for recording the values end at 5.
             m.add_statuses(GetPlaybackStatus::Status6);
             m.add_statuses(GetPlaybackStatus::Status2); }); },
         FromHex("0A 01 73 10 06 10 02"), {}},
        {"GetRecordingArchivePath",
         [] { return Make<GetRecordingArchivePath>([](auto& m) { m.set_session_name("s"); }); },
         Wire().Bytes(1, "s"), {}},
        {"GetRecordingArchivePath.Reply", [] { return Make<GetRecordingArchivePath_Reply>([](auto& m) {
             // As with the statuses, the message does not tie names to paths; both are plain lists
             // that may be empty or differ in length.
             m.add_session_names("s");
             m.add_archive_paths("p"); }); },
         Wire().Bytes(1, "s").Bytes(2, "p"), {}},
        {"GetPlaybackArchivePath",
         [] { return Make<GetPlaybackArchivePath>([](auto& m) { m.set_session_name("s"); }); },
         Wire().Bytes(1, "s"), {}},
        {"GetPlaybackArchivePath.Reply", [] { return Make<GetPlaybackArchivePath_Reply>([](auto& m) {
             m.add_session_names("s");
             m.add_archive_paths("p"); }); },
         Wire().Bytes(1, "s").Bytes(2, "p"), {}},
        {"StartRecording", [] { return Make<StartRecording>([](auto& m) {
             // Path and session name are both strings, so with swapped field numbers the message
             // would still decode, but with the two values exchanged. The fixed bytes rule that
             // out: 0A 01 70 is the path "p" in field 1 and 12 01 73 the session "s" in field 2.
             // Only the path is required.
             m.set_archive_path("p");
             m.set_session_name("s"); }); },
         FromHex("0A 01 70 12 01 73"), {1}},
        {"StopRecording", [] { return Make<StopRecording>([](auto& m) { m.set_session_name("s"); }); },
         Wire().Bytes(1, "s"), {}},
        {"StopRecording.Reply", [] { return Make<StopRecording_Reply>([](auto& m) { m.add_recordings("r"); }); },
         Wire().Bytes(1, "r"), {}},
        {"LoadPlaybackArchive", [] { return Make<LoadPlaybackArchive>([](auto& m) {
             m.set_archive_path("p");
             m.set_session_name("s"); }); },
         FromHex("0A 01 70 12 01 73"), {1}},
        {"LoadPlaybackArchive.Reply", [] { return Make<LoadPlaybackArchive_Reply>([](auto& m) {
             // The order is the reverse of the request: the session name is field 1 and the path
             // field 2. Code that copies between request and reply must go by field name, not by
             // number.
             m.set_session_name("s");
             m.set_archive_path("p");
             *m.mutable_timestamp() = Time(5);
             // The tail of the expected bytes is 1A 02 08 05, the timestamp in field 3 with a
             // length of two bytes and the value 5, followed by 20 01 for this flag.
             m.set_success(true); }); },
         FromHex("0A 01 73 12 01 70 1A 02 08 05 20 01"), {1, 2, 3, 4}},
        {"UnloadPlaybackArchive",
         [] { return Make<UnloadPlaybackArchive>([](auto& m) { m.set_session_name("s"); }); },
         Wire().Bytes(1, "s"), {}},
        {"UnloadPlaybackArchive.Reply",
         [] { return Make<UnloadPlaybackArchive_Reply>([](auto& m) { m.set_success(false); }); },
         Wire().Bool(1, false), {1}},
        {"StartPlayback", [] { return Make<StartPlayback>([](auto& m) {
             m.set_archive_path("p");
             m.set_session_name("s"); }); },
         FromHex("0A 01 70 12 01 73"), {1}},
        {"StartPlayback.Reply", [] { return Make<StartPlayback_Reply>([](auto& m) {
             m.set_session_name("s");
             m.set_archive_path("p");
             *m.mutable_timestamp() = Time(0);
             // A reply that reports failure still needs all four fields. The timestamp of 0 is a
             // set value and is written in full, so its length is 02 and its content 08 00; the
             // flag ends the message as 20 00.
             m.set_success(false); }); },
         FromHex("0A 01 73 12 01 70 1A 02 08 00 20 00"), {1, 2, 3, 4}},
        {"StopPlayback", [] { return Make<StopPlayback>([](auto& m) { m.set_session_name("s"); }); },
         Wire().Bytes(1, "s"), {}},
        {"StopPlayback.Reply", [] { return Make<StopPlayback_Reply>([](auto& m) { m.set_success(true); }); },
         Wire().Bool(1, true), {1}},
    };
  for (const auto& c : cases) CheckFieldCase(c);
}

TEST(DazRequestsSchema, StatusEnumerationsHaveNoZero) {
  // The range goes past both ends of the two enumerations: -1 and 0 lie below them, 6 is valid for
  // playback but not for recording, and 7 is valid for neither. As 0 is not a status, a zero that
  // arrives from a peer is treated as an unknown value, which the test on invalid statuses shows.
  for (int v = -1; v <= 7; ++v) {
    EXPECT_EQ(GetRecordingStatus_RecordingStatus_IsValid(v), v >= 1 && v <= 5) << v;
    EXPECT_EQ(GetPlaybackStatus_PlaybackStatus_IsValid(v), v >= 1 && v <= 6) << v;
  }
}

// Repeated scalars are written one tag per element; readers also take the
// packed form.
TEST(DazRequestsSchema, RepeatedNumbersAcceptThePackedForm) {
  struct Case {
    // Points at a default instance that serves as a prototype. The lite base class lets a single
    // loop handle message types that have nothing else in common.
    const google::protobuf::MessageLite* type;
    std::string head;  // required fields
    // Number of the repeated field under test.
    int field;
  };
  // The head supplies what ParseFromString insists on; without it a missing required field would
  // fail the case before the list mattered. Two of the replies and the channel ids reply have no
  // required fields, so their head is empty. In the other rows the head's field numbers lie below
  // the list's number, so the head also comes first when the message is written again.
  const Case cases[] = {
      {&RegisterSparseDeviceChannels_Reply::default_instance(), "", 1},
      {&UnregisterSparseDeviceChannels::default_instance(), Wire().Int(1, 12), 2},
      {&DeviceApplicationInfo::default_instance(),
       Wire().Varint(1, 1).Msg(2, DeviceApplication()).Bool(3, true), 4},
      {&ZQSDKApplicationInfo::default_instance(), Wire().Varint(1, 1).Msg(2, SdkApplication()), 3},
      {&GetRecordingStatus_Reply::default_instance(), "", 2},
      {&GetPlaybackStatus_Reply::default_instance(), "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->GetTypeName());
    // The packed form is a single length-delimited entry whose content is the values back to back.
    // For field 2 that is 12 02 02 03, against 10 02 10 03 for the unpacked form. The values 2 and
    // 3 are valid in both status enumerations, so none of them is moved to the unknown fields.
    const std::string packed = c.head + Wire().Bytes(c.field, FromHex("02 03")).str();
    const std::string unpacked = c.head + Wire().Varint(c.field, 2).Varint(c.field, 3).str();
    // New creates an empty message of the prototype's own type; the pointer takes ownership, so it
    // is released at the end of each round.
    MessagePtr m(c.type->New());
    ASSERT_TRUE(m->ParseFromString(packed));
    // The list arrived packed but is written with one tag per element, so the result is compared
    // with the unpacked bytes and not with the input.
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(unpacked));
  }
}

// A status outside its enumeration is not taken into the list: it is kept as
// an unknown field and written back after the known fields.
TEST(DazRequestsSchema, InvalidStatusesStayUnknown) {
  struct Case {
    const char* label;
    std::string wire;
    // Differs from the input, because the valid status is written first and the unknown ones
    // follow.
    std::string reserialized;
  };
  // Of the values 0, 3 and 6 only 3 is a recording status. It is written first as 10 03; the other
  // two follow in the order they arrived, 10 00 and 10 06. The packed input leads to the same
  // bytes, since each rejected element is kept as an unpacked entry of its own. Passing such a
  // message on can therefore change the order of the statuses.
  const Case recording[] = {
      {"unpacked", FromHex("10 00 10 03 10 06"), FromHex("10 03 10 00 10 06")},
      {"packed", FromHex("12 03 00 03 06"), FromHex("10 03 10 00 10 06")},
  };
  for (const auto& c : recording) {
    SCOPED_TRACE(c.label);
    GetRecordingStatus_Reply r;
    ASSERT_TRUE(r.ParseFromString(c.wire));
    // The size has to be asserted before element 0 is read, since indexing an empty repeated field
    // is not allowed.
    ASSERT_EQ(r.statuses_size(), 1);
    EXPECT_EQ(r.statuses(0), GetRecordingStatus::Status3);
    EXPECT_EQ(Hex(r.SerializeAsString()), Hex(c.reserialized));
  }
  GetPlaybackStatus_Reply p;
  // For playback 6 is valid and 7 is not. The unknown value already comes last, so here the output
  // has the same bytes as the input.
  ASSERT_TRUE(p.ParseFromString(FromHex("10 06 10 07")));
  ASSERT_EQ(p.statuses_size(), 1);
  EXPECT_EQ(p.statuses(0), GetPlaybackStatus::Status6);
  EXPECT_EQ(Hex(p.SerializeAsString()), "10 06 10 07");
}

TEST(DazRequestsSchema, FindReplyPortabilityOneof) {
  // These are the six required fields. They are needed in front of each input, because a parse
  // without them would fail before the oneof could be looked at.
  const std::string head =
      Wire().Bool(1, true).Bytes(2, "m").Bytes(3, "g").Bytes(4, "x").Varint(5, 8).Bool(6, false);
  const std::string notPortable = Wire().Bool(7, false);
  const std::string configuration = Wire().Msg(8, Configuration());

  FindServerSharedMemory_Reply r;
  // With neither arm on the wire the reply still parses, so a reader has to be ready for the
  // not-set case as well as for the two arms.
  ASSERT_TRUE(r.ParseFromString(head));
  EXPECT_EQ(r.portability_case(), FindServerSharedMemory_Reply::PORTABILITY_NOT_SET);
  // Both arms are present and the later one replaces the earlier, so the configuration is dropped.
  // The parse below uses the opposite order. Each parse clears r first, so the results do not
  // depend on one another.
  ASSERT_TRUE(r.ParseFromString(head + configuration + notPortable));
  EXPECT_EQ(r.portability_case(), FindServerSharedMemory_Reply::kNotPortable);
  // The arm is selected although its value is false. It is the case, not the value, that tells
  // whether this arm was sent.
  EXPECT_FALSE(r.not_portable());
  ASSERT_TRUE(r.ParseFromString(head + notPortable + configuration));
  EXPECT_EQ(r.portability_case(), FindServerSharedMemory_Reply::kConfiguration);
}

// A message holding an embedded record that lacks one of the record's own
// required fields is incomplete: it cannot be sent and does not decode.
TEST(DazRequestsSchema, IncompleteEmbeddedRecordsFailTheMessage) {
  // Most rows start from a complete fixture and clear a single field, so the failure has one known
  // cause. The label names what is missing. The remaining rows fill in a record only in part.
  IncompleteCase cases[] = {
      {"device description without shim id", Make<RegisterSparseDevice>([](auto& m) {
         *m.mutable_description() = SparseDevice();
         // The fixture sets this id to 0. Clearing it removes its presence, which is different
         // from the value 0: the record was complete before this call and is not after it.
         m.mutable_description()->clear_shim_application_id();
         m.set_request_reply_address("a");
       })},
      {"channel description without role", Make<RegisterSparseDeviceChannels>([](auto& m) {
         m.set_device_id(1);
         *m.add_channels() = Channel("a", ChannelRole_Producer);
         // Only the role goes; the name, type and other fields of the channel stay. The list of
         // channels is not required, but an entry that is in it must be complete.
         m.mutable_channels(0)->clear_role();
       })},
      {"device record without application id", Make<GetDeviceInfos_Reply>([](auto& m) {
         *m.add_device_infos() = Device();
         *m.add_device_infos() = Device();
         // The first of the two entries stays whole and the second is damaged, so a check that
         // stopped after the first element would miss it.
         m.mutable_device_infos(1)->clear_shim_application_id();
       })},
      {"channel record without extra flag", Make<GetChannelInfos_Reply>([](auto& m) {
         *m.add_channel_infos() = ChannelRecord();
         // The flag was false in the fixture. Once cleared it is missing, and a missing flag is
         // not read as false but makes the record incomplete.
         m.mutable_channel_infos(0)->clear_extra_flag();
       })},
      {"mapping without channel",
       Make<GetChannelMappings_Reply>([](auto& m) { m.add_extra_mappings()->set_device_name("pad"); })},
      {"failed mapping without device",
       Make<AddChannelMappings_Error>([](auto& m) { m.add_failed_mappings()->set_channel_name("keys"); })},
      {"stats with an incomplete counter", Make<SparseDeviceStatsUpdate>([](auto& m) {
         m.set_device_id(1);
         m.set_device_name("pad");
         // The gap is two levels down: the update and its stats are in place, but the counter has
         // a name and nothing else. Compare the empty collection in the Fields table, which is
         // complete because it holds no counter at all.
         m.mutable_stats()->add_counters()->set_name("a");
       })},
      {"stat entry without stats",
       Make<GetDeviceStats_Reply>([](auto& m) { m.add_device_stats()->set_device_name("pad"); })},
      {"channel data without name",
       Make<SetAbsoluteChannelData>([](auto& m) { m.mutable_channel_data()->set_data("x"); })},
      {"timestamp without value", Make<LoadPlaybackArchive_Reply>([](auto& m) {
         m.set_session_name("s");
         m.set_archive_path("p");
         // This creates an empty timestamp, so field 3 of the reply is present; what is missing is
         // the value inside it.
         m.mutable_timestamp();
         m.set_success(true);
       })},
      {"playback timestamp missing", Make<StartPlayback_Reply>([](auto& m) {
         m.set_session_name("s");
         m.set_archive_path("p");
         // Here the timestamp was never touched, so the gap is in the reply itself and not in an
         // embedded record. Both forms have to fail, the empty timestamp above and the absent one
         // here.
         m.set_success(true);
       })},
      {"default configuration", Make<SetPortableSharedMemoryConfiguration>([](auto& m) {
         m.set_name("buf");
         // The configuration is marked present, but copying a default instance into it leaves its
         // required fields unset. Being present does not stand in for being complete.
         m.mutable_configuration()->CopyFrom(PortableSharedMemoryConfiguration());
       })},
      {"found memory with incomplete configuration", Make<FindServerSharedMemory_Reply>([](auto& m) {
         m.set_found(true);
         m.set_memory_name("m");
         m.set_generation_name("g");
         m.set_mutex_name("x");
         m.set_size(8);
         m.set_resizable(false);
         // The six required fields are set and the oneof could have been left out. This call
         // selects the configuration arm without giving it transmission settings, and that alone
         // makes the reply incomplete.
         m.mutable_configuration()->set_value(1);
       })},
      {"application description without label", Make<GetDeviceApplicationInfos_Reply>([](auto& m) {
         DeviceApplicationInfo* i = m.add_application_infos();
         i->set_application_id(1);
         *i->mutable_description() = DeviceApplication();
         // The missing label is two levels below the reply: reply, application info, description.
         // The info's other required fields are set, so the label is the only cause.
         i->mutable_description()->clear_application_label();
         i->set_initialized(true);
       })},
      {"SDK description without process id", Make<GetZQSDKApplicationInfos_Reply>([](auto& m) {
         ZQSDKApplicationInfo* i = m.add_application_infos();
         i->set_application_id(1);
         *i->mutable_description() = SdkApplication();
         // The same depth for SDK applications: with the process id gone the description is
         // incomplete, and so are the info and the reply around it.
         i->mutable_description()->clear_process_id();
       })},
      {"property info without id", Make<GetDevicePropertyInfo_Reply>([](auto& m) {
         *m.mutable_property_info() = PropertyInfo();
         // The common property info stays present and empty, as in the fixture; the id is the one
         // thing taken away.
         m.mutable_property_info()->clear_id();
       })},
  };
  for (const auto& c : cases) CheckIncompleteCase(c);
}

// Numbers 2 and 3 of SetAbsoluteChannelData are unused: a peer that sends
// them gets them carried through, not misread.
TEST(DazRequestsSchema, UnusedFieldNumbersTravelAsUnknownFields) {
  // The wire type in each tag tells the parser how far an entry reaches, so it can step over
  // fields it has no definition for. That works for the string in field 2 as well as for the
  // number in field 3.
  const std::string bytes = Wire().Msg(1, NamedData()).Bytes(2, "two").Varint(3, 3).Bool(4, true);
  SetAbsoluteChannelData m;
  ASSERT_TRUE(m.ParseFromString(bytes));
  // Field 4 comes after the two unknown entries, so reading it correctly shows that they were
  // skipped at the right length.
  EXPECT_TRUE(m.update_flag());
  EXPECT_EQ(m.channel_data().name(), "head");
  // The output does not repeat the input order. Known fields 1 and 4 are written first and the
  // unknown 2 and 3 after them, in the order they arrived. The content is the same, but code that
  // compares or hashes forwarded bytes would see a difference.
  const std::string known = Wire().Msg(1, NamedData()).Bool(4, true);
  const std::string unknown = Wire().Bytes(2, "two").Varint(3, 3);
  EXPECT_EQ(Hex(m.SerializeAsString()), Hex(known + unknown));
}

}  // namespace
