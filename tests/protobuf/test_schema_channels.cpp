// Wire contract of the channel data schemas: channel events, buffer
// descriptors, resource sharing, graphics contract and the lite key codes.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"
#include "graphics.pb.h"
#include "protowire.h"
#include "resourcesharingservice.pb.h"
#include "schemasamples.h"
#include "zqkeycodes.pb.h"

using namespace pw;
using namespace samples;

namespace {

// The builders here return a message body without its own tag or length, so the user of the bytes
// wraps them with L(n, ...) under the number of the enclosing field.
std::string EyeState() { return Msg({F(1, 1), F(2, 1), F(3, 1), V(4, 0), V(5, 0), V(6, 0), V(7, 0)}); }
// Both hands share one body, so fields 1 and 2 differ on the wire only in their tag.
std::string HandData() {
  const std::string hand = Msg({V(1, 9), F(2, 1.0f), L(6, Vec3())});
  return Msg({L(1, hand), L(2, hand)});
}
// Three levels deep: the gesture sits in field 12 of the controller, and the controller in field 2
// of the state. A change to the gesture also changes the two lengths around it, which the helpers
// work out.
std::string ControllerState() {
  const std::string gesture = Msg({L(1, Vec3()), V(2, 0), V(3, 0), F(4, 0), F(5, 0), F(6, 0), F(7, 0), F(8, 0)});
  const std::string controller = Msg({F(4, 0), V(6, 0), V(7, 0), V(8, 0), V(9, 0), V(11, 1), L(12, gesture),
                                      V(13, 0), V(14, 1), V(15, 2), U(16, 0)});
  return Msg({U(1, 0), L(2, controller), U(3, 12345)});
}
// The empty field 2 is still present, written as 12 00. Leaving it out would make the message
// incomplete, because the ClipExtentsInfo row marks field 2 as required.
std::string ClipExtents() { return Msg({U(1, 0), L(2, ""), L(3, Transform())}); }
std::string ClipExtentsArray() { return Msg({L(1, ClipExtents()), U(3, 0)}); }
// These bytes must stay a complete message. OutOfRangeEnumsAndRequiredContent parses them inside a
// graphics contract and expects success, so dropping a required field of the camera or the
// rectangle would break that test as well as the rows here.
std::string CameraArray() {
  const std::string rect = Msg({F(1, 0), F(2, 0), F(3, 1), F(4, 1)});
  const std::string camera =
      Msg({U(1, 0), L(2, ""), L(3, Transform()), F(5, 0.5f), F(6, 0.5f), F(7, 0.5f), F(8, 0.5f)});
  return Msg({U(1, 1), L(2, rect), L(3, camera)});
}
std::string Extents() { return Msg({L(1, Vec3()), L(2, Quat()), L(3, Vec3())}); }

}  // namespace

// A field listed twice in a row is a repeated one, which shows that both elements are kept.
// Members of a oneof get a row apiece, because setting one clears the others:
// AudioOutputStatusChannelDataEvent takes three rows and KeyboardDataEvent two.
TEST(SchemaChannels, ChannelEventsWire) {
  using namespace zq::ch;
  const std::string contributor = Msg({V(1, 3), V(2, 1)});
  // Fields 2 to 5, the flags, are left out on purpose: only field 1 is required. The same bytes
  // serve as the opaque payload of NamedChannelData and as a nested message in
  // IndexedTransformChannelDataEvent.
  const std::string transformEvent = Msg({L(1, Transform()), L(6, contributor)});
  const std::string keypoint = Msg({U(1, 23), L(2, Transform())});
  // Holds just the four required fields of a mesh block. The lists in fields 5 to 8 may be empty,
  // and an empty list leaves no bytes behind.
  const std::string block = Msg({V(1, 0), L(2, Uid()), U(3, 0), U(4, 0)});
  const std::string blockInfo = Msg({L(1, Uid()), L(2, Extents()), U(3, 0), V(4, 0)});
  // Two points under the same field number. A boundary needs one polygon in field 1 and may carry
  // more in field 2, which the PlaneBoundary row covers, an empty one included.
  const std::string polygon = Msg({L(1, Vec3()), L(1, Vec3())});
  const std::string boundary = Msg({L(1, polygon)});
  // The six required fields of a plane. Handle, position and rotation are nested messages that
  // have required fields of their own, so they cannot be replaced by empty strings here.
  const std::string plane = Msg({L(1, Handle()), L(2, Vec3()), L(3, Quat()), F(4, 1), F(5, 2), U(6, 0)});
  // The numbers are chosen to expose a wrong field type. For example, 1 << 40 takes the six bytes
  // 80 80 80 80 80 20, and cut to 32 bits it would come back as 0. Enum fields need a value inside
  // their range, as with 9 for the lifecycle type, because a value outside it would leave the
  // field absent.
  CheckRows({
      Row<NamedChannelData>("zq.ch.NamedChannelData",
                            {Req(L(1, "HeadTransformChannel")), L(2, "zq.ch.TransformChannelDataEvent"),
                             L(3, transformEvent)}),
      Row<IntegerChannelDataEvent>("zq.ch.IntegerChannelDataEvent", {Req(V(1, kI32))}),
      Row<TimestampChannelDataEvent>("zq.ch.TimestampChannelDataEvent", {Req(L(1, Msg({U(1, kU64)})))}),
      Row<ContributorInfo>("zq.ch.ContributorInfo", {Req(V(1, kI32)), Req(V(2, kI32))}),
      Row<Vec3ChannelDataEvent>("zq.ch.Vec3ChannelDataEvent", {Req(F(1, 1)), Req(F(2, 2)), Req(F(3, 3)), V(4, 0)}),
      Row<QuatChannelDataEvent>("zq.ch.QuatChannelDataEvent",
                                {Req(F(1, 0)), Req(F(2, 0)), Req(F(3, 0)), Req(F(4, 1)), V(5, 0)}),
      Row<TransformChannelDataEvent>("zq.ch.TransformChannelDataEvent",
                                     {Req(L(1, Transform())), V(2, 0), V(3, 0), V(4, 1), V(5, 1), L(6, contributor),
                                      L(6, contributor)}),
      Row<IndexedTransformChannelDataEvent>("zq.ch.IndexedTransformChannelDataEvent",
                                            {Req(L(1, transformEvent)), Req(L(2, Uid()))}),
      Row<AudioBufferChannelDataEvent>("zq.ch.AudioBufferChannelDataEvent", {L(2, Bytes({1, 2, 3}))}),
      Row<AudioOutputStatusChannelDataEvent>("zq.ch.AudioOutputStatusChannelDataEvent", {V(1, 6)}),
      Row<AudioOutputStatusChannelDataEvent>("zq.ch.AudioOutputStatusChannelDataEvent", {F(2, 0.5f)}),
      Row<AudioOutputStatusChannelDataEvent>("zq.ch.AudioOutputStatusChannelDataEvent", {V(3, 1)}),
      Row<GraphicsContractChannelDataEvent>("zq.ch.GraphicsContractChannelDataEvent",
                                            {Req(U(1, kU64)), Req(L(2, CameraArray())), V(3, 1),
                                             L(4, ClipExtentsArray())}),
      Row<HeadTrackingStateDataEvent>("zq.ch.HeadTrackingStateDataEvent",
                                      {Req(V(1, 0)), Req(F(2, 0.5f)), Req(V(3, 3)), U(4, kU64)}),
      Row<EyeTrackingStateDataEvent>("zq.ch.EyeTrackingStateDataEvent", {Req(L(1, EyeState()))}),
      Row<HandTrackingDataEvent>("zq.ch.HandTrackingDataEvent", {Req(L(1, HandData()))}),
      Row<HandTrackingKeypoint>("zq.ch.HandTrackingKeypoint", {Req(U(1, kU32)), Req(L(2, Transform()))}),
      Row<HandTrackingKeypointDataEvent>("zq.ch.HandTrackingKeypointDataEvent", {L(3, keypoint), L(3, keypoint)}),
      Row<PcfDataEvent>("zq.ch.PcfDataEvent", {Req(L(3, Msg({L(1, Msg({L(1, Uid()), L(2, Transform())}))})))}),
      Row<InputControllerDataEvent>("zq.ch.InputControllerDataEvent", {Req(L(1, ControllerState()))}),
      Row<FeatureChannelDataEvent>("zq.ch.FeatureChannelDataEvent", {}),
      Row<ImageTargetResultDataEvent>("zq.ch.ImageTargetResultDataEvent",
                                      {Req(L(1, Msg({V(1, 2)}))), Req(L(2, Uid()))}),
      Row<RaycastResultsDataEvent>("zq.ch.RaycastResultsDataEvent",
                                   {Req(L(1, Handle())), Req(L(2, Msg({L(1, Vec3()), L(2, Vec3()), F(3, 1),
                                                                       V(4, -1)})))}),
      Row<LifecycleDataEvent>("zq.ch.LifecycleDataEvent", {Req(V(1, 9))}),
      Row<MeshInfoDataEvent>("zq.ch.MeshInfoDataEvent",
                             {Req(U(1, kU32)), Req(L(2, Handle())), Req(U(3, kU64)), L(4, blockInfo), L(4, blockInfo)}),
      Row<MeshInfoDataEvent_BlockInfo>("zq.ch.MeshInfoDataEvent.BlockInfo",
                                       {Req(L(1, Uid())), Req(L(2, Extents())), Req(U(3, kU64)), Req(V(4, 3))}),
      Row<MeshDataEvent>("zq.ch.MeshDataEvent",
                         {Req(U(1, kU32)), Req(L(2, Handle())), Req(V(3, 3)), Req(U(4, kU64)), L(5, block)}),
      Row<MeshDataEvent_Block>("zq.ch.MeshDataEvent.Block",
                               {Req(V(1, 3)), Req(L(2, Uid())), Req(U(3, kU32)), Req(U(4, kU32)), L(5, Vec3()),
                                L(5, Vec3()), U(6, 1), U(6, kU32), L(7, Vec3()), F(8, 0.5f), F(8, 1.0f)}),
      Row<PlaneDataEvent>("zq.ch.PlaneDataEvent", {Req(U(1, kU32)), Req(L(2, Handle())), L(3, plane),
                                                   L(4, Msg({L(1, Handle()), L(2, boundary)}))}),
      Row<PlaneDataEvent_Polygon>("zq.ch.PlaneDataEvent.Polygon", {L(1, Vec3()), L(1, Vec3())}),
      Row<PlaneDataEvent_PlaneBoundary>("zq.ch.PlaneDataEvent.PlaneBoundary",
                                        {Req(L(1, polygon)), L(2, polygon), L(2, "")}),
      Row<PlaneDataEvent_PlaneBoundaries>("zq.ch.PlaneDataEvent.PlaneBoundaries",
                                          {Req(L(1, Handle())), L(2, boundary)}),
      Row<PlaneDataEvent_Plane>("zq.ch.PlaneDataEvent.Plane", {Req(L(1, Handle())), Req(L(2, Vec3())),
                                                               Req(L(3, Quat())), Req(F(4, 1.0f)), Req(F(5, 2.0f)),
                                                               Req(U(6, kU32))}),
      Row<SharedBufferChannelDataUpdatedEvent>("zq.ch.SharedBufferChannelDataUpdatedEvent",
                                               {Req(L(1, "")), Req(L(2, Msg({U(6, 64)}))), Req(U(3, kU64)),
                                                Req(U(4, kU64)), Req(U(5, kU64))}),
      Row<HelloDataEvent>("zq.ch.HelloDataEvent", {Req(L(1, "hello")), V(2, kI32)}),
      Row<ControllerSystemStateDataEvent>("zq.ch.ControllerSystemStateDataEvent", {Req(L(1, Msg({V(2, 3)})))}),
      Row<KeyboardDataEvent>("zq.ch.KeyboardDataEvent", {U(1, kU32)}),
      Row<KeyboardDataEvent>("zq.ch.KeyboardDataEvent", {L(2, Msg({V(1, 280), V(2, 1), U(3, 0)}))}),
      Row<KeyboardDataEvent_KeyUpDownData>("zq.ch.KeyboardDataEvent.KeyUpDownData",
                                           {Req(V(1, 280)), Req(V(2, 0)), Req(U(3, kU32))}),
  });
}

// The descriptor is a oneof with members 1 to 5 and 100, next to the required field 6. The rows
// therefore pair one member at a time with field 6, and the first row shows that a descriptor with
// no member is valid too.
TEST(SchemaChannels, BufferDescriptorsWire) {
  using namespace zq::bd;
  // Fields 6 and 9 are tested as 32-bit numbers in the PlanesBufferDescriptor row, so they hold 1
  // here while the other seven hold 1 << 40.
  const std::string planes =
      Msg({U(1, kU64), U(2, kU64), U(3, kU64), U(4, kU64), U(5, kU64), U(6, 1), U(7, kU64), U(8, kU64), U(9, 1)});
  // Type 5 is the top of the DataArrayType range. A 6 would be treated as unknown and leave the
  // required field 1 missing.
  const std::string stream = Msg({V(1, 5), U(2, 1), U(3, 2), U(4, 3)});
  const std::string array = Msg({U(1, 1), U(2, 2), L(3, stream)});
  // An empty string in field 1 satisfies the requirement, since presence counts and not length.
  const std::string manual = Msg({L(1, ""), U(2, 1), U(3, 2), U(4, 3), U(5, 4), V(6, 0)});
  CheckRows({
      Row<BufferDescriptor>("zq.bd.BufferDescriptor", {Req(U(6, kU64))}),
      Row<BufferDescriptor>("zq.bd.BufferDescriptor", {L(1, Msg({U(1, 1), L(2, Msg({U(1, 2)}))})), Req(U(6, 64))}),
      Row<BufferDescriptor>("zq.bd.BufferDescriptor", {L(2, Msg({L(1, array)})), Req(U(6, 64))}),
      Row<BufferDescriptor>("zq.bd.BufferDescriptor", {L(3, ""), Req(U(6, 64))}),
      Row<BufferDescriptor>("zq.bd.BufferDescriptor", {L(4, planes), Req(U(6, 64))}),
      Row<BufferDescriptor>("zq.bd.BufferDescriptor", {L(5, Msg({U(1, 1)})), Req(U(6, 64))}),
      // Member 100 comes after field 6 on the wire.
      Row<BufferDescriptor>("zq.bd.BufferDescriptor", {Req(U(6, 64)), L(100, manual)}),
      Row<FrameBufferDescriptor>("zq.bd.FrameBufferDescriptor", {Req(U(1, kU64)), Req(L(2, Msg({U(1, kU64)})))}),
      Row<DataArrayDescriptor>("zq.bd.DataArrayDescriptor", {L(1, array), L(1, array)}),
      Row<DataArray>("zq.bd.DataArray", {Req(U(1, kU64)), Req(U(2, kU64)), L(3, stream), L(3, stream)}),
      Row<DataArrayStream>("zq.bd.DataArrayStream", {Req(V(1, 5)), Req(U(2, kU32)), Req(U(3, kU32)), Req(U(4, kU32))}),
      Row<RawBufferDescriptor>("zq.bd.RawBufferDescriptor", {}),
      Row<PlanesBufferDescriptor>("zq.bd.PlanesBufferDescriptor",
                                  {Req(U(1, kU64)), Req(U(2, kU64)), Req(U(3, kU64)), Req(U(4, kU64)), Req(U(5, kU64)),
                                   Req(U(6, kU32)), Req(U(7, kU64)), Req(U(8, kU64)), Req(U(9, kU32))}),
      Row<ImageTrackerTargetDescriptor>("zq.bd.ImageTrackerTargetDescriptor", {Req(U(1, kU64))}),
      Row<ManualSharedMemorySyncBufferDescriptor>("zq.bd.ManualSharedMemorySyncBufferDescriptor",
                                                  {Req(L(1, "m")), Req(U(2, kU64)), Req(U(3, kU64)), Req(U(4, kU32)),
                                                   Req(U(5, kU64)), Req(V(6, 1))}),
  });
}

// ResourceSerializer mixes plain optional fields with a oneof: fields 2 and 3 can stand in one
// row, while the codec in field 4 and the GPU data in field 5 exclude each other and need separate
// rows.
TEST(SchemaChannels, ResourceSharingWire) {
  using namespace zq::rss;
  // 1 is the one valid codec type, so this is the smallest complete codec.
  const std::string codec = Msg({V(1, 1)});
  // Only the type is required. No member has to match it, so type 0 on its own makes a complete
  // serializer.
  const std::string serializer = Msg({V(1, 0)});
  const std::string resource = Msg({U(1, 1), U(2, 2)});
  CheckRows({
      Row<Codec>("zq.rss.Codec", {Req(V(1, 1)), U(2, kU32)}),
      Row<DefaultResourceSerializerInfo>("zq.rss.DefaultResourceSerializerInfo", {V(1, 4)}),
      Row<CodecResourceSerializerInfo>("zq.rss.CodecResourceSerializerInfo", {L(1, codec), V(2, kI32), V(3, kI32)}),
      Row<GPUResourceSerializerInfo>("zq.rss.GPUResourceSerializerInfo",
                                     {Req(U(1, kU64)), Req(U(2, kU64)), U(3, kU64), U(4, kU64)}),
      Row<ResourceMemoryInfo>("zq.rss.ResourceMemoryInfo", {Req(U(1, kU64)), Req(U(2, kU64))}),
      Row<ResourceSerializer>("zq.rss.ResourceSerializer",
                              {Req(V(1, 2)), L(2, Msg({U(1, 1), U(2, 2)})), L(3, Msg({V(1, 4)}))}),
      Row<ResourceSerializer>("zq.rss.ResourceSerializer", {Req(V(1, 1)), L(4, Msg({L(1, codec)}))}),
      Row<ResourceSerializer>("zq.rss.ResourceSerializer", {Req(V(1, 2)), L(5, Msg({U(1, 1), U(2, 2)}))}),
      Row<ResourceSharingConfig>("zq.rss.ResourceSharingConfig", {Req(L(1, serializer))}),
      Row<ContractInfo>("zq.rss.ContractInfo", {Req(U(1, kU64)), V(3, 3), V(4, kI32), V(5, 1)}),
      Row<ResourceContext>("zq.rss.ResourceContext", {L(1, Msg({U(1, 1)}))}),
      Row<SurfaceInformation>("zq.rss.SurfaceInformation", {Req(V(1, 4)), Req(V(2, kI32)), Req(V(3, kI32)), V(4, kI32)}),
      Row<SharedResource>("zq.rss.SharedResource",
                          {Req(U(1, kU64)), Req(U(2, kU64)), L(3, Msg({V(1, 0), V(2, 1), V(3, 1)})), L(4, serializer),
                           L(5, "")}),
      Row<ResourcePackage>("zq.rss.ResourcePackage", {Req(U(1, kU64)), L(2, resource), L(2, resource)}),
      Row<SerializationResult>("zq.rss.SerializationResult", {Req(V(1, 502)), Req(U(2, kU64)), Req(U(3, kU64))}),
  });
}

TEST(SchemaChannels, GraphicsWire) {
  using namespace zq::sd;
  // Format 7 is the highest valid SurfaceFormat, so this also checks the upper end of the enum
  // inside nested messages.
  const std::string target = Msg({V(1, 7), U(2, 1), U(3, 1)});
  // The inner message holds two render targets in its required fields 1 and 2. Field 1 of the
  // outer message is optional, unlike the count and the two floats after it.
  const std::string targetsInfo = Msg({L(1, Msg({L(1, target), L(2, target)})), U(2, 2), F(3, 0), F(4, 1)});
  // Only the six required fields. Version, stereo depth and vignette are optional and fall back to
  // their defaults when a reader asks for them.
  const std::string params = Msg({F(1, 0.1f), F(2, 100), F(3, 1), V(4, 0), F(5, 1), V(6, 0)});
  // Declared numbers need not be consecutive: Options goes from 1 to 3 and VirtualCameraInfo from
  // 3 to 5. Renumbering to close such a gap would change the tags and break peers that use the
  // present ones. The repeated serializer types in CreateClient.Reply get one tag per element, 18
  // 02 18 00, and not one packed run.
  CheckRows({
      Row<Options>("zq.sd.Options", {Req(U(1, kU32)), Req(V(3, 7)), Req(V(4, 7))}),
      Row<FrameParams>("zq.sd.FrameParams", {Req(F(1, 0.1f)), Req(F(2, 100)), Req(F(3, 1)), Req(V(4, kI32)),
                                             Req(F(5, 1)), Req(V(6, 1)), V(7, kI32), F(8, 10), V(9, 1)}),
      Row<RenderTarget>("zq.sd.RenderTarget", {Req(V(1, 7)), Req(U(2, kU32)), Req(U(3, kU32))}),
      Row<RenderBufferInfo>("zq.sd.RenderBufferInfo", {Req(L(1, target)), Req(L(2, target))}),
      Row<RenderTargetsInfo>("zq.sd.RenderTargetsInfo",
                             {L(1, Msg({L(1, target), L(2, target)})), Req(U(2, kU32)), Req(F(3, 0)), Req(F(4, 1))}),
      Row<ClipExtentsInfo>("zq.sd.ClipExtentsInfo", {Req(U(1, kU32)), Req(L(2, "")), Req(L(3, Transform()))}),
      Row<ClipExtentsInfoArray>("zq.sd.ClipExtentsInfoArray",
                                {Req(L(1, ClipExtents())), L(2, ClipExtents()), Req(U(3, kU32))}),
      Row<VirtualCameraInfo>("zq.sd.VirtualCameraInfo",
                             {Req(U(1, kU32)), Req(L(2, L(1, Fixed32(1)).bytes)), Req(L(3, Transform())),
                              Req(F(5, 0.5f)), Req(F(6, 0.5f)), Req(F(7, 0.5f)), Req(F(8, 0.5f))}),
      Row<VirtualCameraInfoArray>("zq.sd.VirtualCameraInfoArray",
                                  {Req(U(1, kU32)), Req(L(2, Msg({F(1, 0), F(2, 0), F(3, 1), F(4, 1)}))),
                                   L(3, Msg({U(1, 0), L(2, ""), L(3, Transform()), F(5, 1), F(6, 1), F(7, 1),
                                             F(8, 1)}))}),
      Row<CreateClient>("zq.sd.CreateClient", {Req(L(1, Msg({U(1, 0), V(3, 0), V(4, 0)})))}),
      Row<CreateClient_Reply>("zq.sd.CreateClient.Reply",
                              {Req(V(1, 7)), L(2, Msg({V(1, 1)})), V(3, 2), V(3, 0), V(4, 1)}),
      Row<DestroyClient>("zq.sd.DestroyClient", {}),
      Row<DestroyClient_Reply>("zq.sd.DestroyClient.Reply", {Req(V(1, 7))}),
      Row<GetRenderTargets>("zq.sd.GetRenderTargets", {}),
      Row<GetRenderTargets_Reply>("zq.sd.GetRenderTargets.Reply", {Req(V(1, 0)), Req(L(2, targetsInfo))}),
      Row<GetClipExtents>("zq.sd.GetClipExtents", {}),
      Row<GetClipExtents_Reply>("zq.sd.GetClipExtents.Reply", {Req(V(1, 0)), Req(L(2, ClipExtentsArray()))}),
      Row<SetFrameTimingHint>("zq.sd.SetFrameTimingHint", {Req(V(1, kI32))}),
      Row<SetFrameTimingHint_Reply>("zq.sd.SetFrameTimingHint.Reply", {Req(V(1, 7))}),
      Row<StartNewContract>("zq.sd.StartNewContract", {Req(L(1, params)), Req(U(2, kU64))}),
      Row<StartNewContract_Reply>("zq.sd.StartNewContract.Reply",
                                  {Req(V(1, 7)), Req(V(2, 4)), Req(U(3, kU64)), Req(L(4, CameraArray())),
                                   L(5, ClipExtentsArray())}),
  });
}

// The two numbers in a row are the lowest and highest valid value of an unbroken run. Adding an
// enum value means moving the bound here as well.
TEST(SchemaChannels, EnumRanges) {
  // Result has two separate runs, 0 to 1 and 500 to 502, so it needs two rows. One row from 0 to
  // 502 would wrongly claim that the numbers between them are valid.
  CheckEnumRanges({
      {"ChannelRole", zq::ch::ChannelRole_IsValid, 0, 1},
      {"LifecycleDataEvent.Type", zq::ch::LifecycleDataEvent_Type_IsValid, 1, 9},
      {"DataArrayStream.DataArrayType", zq::bd::DataArrayStream_DataArrayType_IsValid, 0, 5},
      {"ResourceSerializerType", zq::rss::ResourceSerializerType_IsValid, 0, 2},
      {"Codec.CodecType", zq::rss::Codec_CodecType_IsValid, 1, 1},
      {"SurfaceResourceFormat", zq::rss::SurfaceResourceFormat_IsValid, 0, 4},
      {"SurfaceType", zq::rss::SurfaceType_IsValid, 0, 3},
      {"OriginCoordinate", zq::rss::OriginCoordinate_IsValid, 0, 1},
      {"Result low", zq::rss::Result_IsValid, 0, 1},
      {"Result high", zq::rss::Result_IsValid, 500, 502},
      {"SurfaceFormat", zq::sd::SurfaceFormat_IsValid, 0, 7},
      {"StartNewContract.ReturnCode", zq::sd::StartNewContract_ReturnCode_IsValid, 0, 4},
      {"ZQKeyCode", zq::sd::ZQKeyCode_IsValid, 0, 280},
  });

  // Modifiers are single bits; no combination and no other bit is a value.
  const std::set<int> bits = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 16, 17, 18, 20, 21, 22};
  // Stops at bit 30 because 1 << 31 does not fit a signed int. Bits 8 to 11, 15, 19 and 23 to 30
  // are missing from the set, so the check must refuse them.
  for (int bit = 0; bit < 31; ++bit) {
    EXPECT_EQ(zq::sd::ZQKeyModifier_IsValid(1 << bit), bits.count(bit) == 1) << "bit " << bit;
  }
  // Zero, a combination such as 3 (bits 0 and 1) and -1 are not named values. The modifiers field
  // of a key event still carries such numbers, because it is a plain unsigned field and not one of
  // this enum type.
  EXPECT_FALSE(zq::sd::ZQKeyModifier_IsValid(0));
  EXPECT_FALSE(zq::sd::ZQKeyModifier_IsValid(3));
  EXPECT_FALSE(zq::sd::ZQKeyModifier_IsValid(-1));
}

// Reading an unset field returns the default declared in the schema but does not make the field
// present. The checks therefore look at the value, at IsInitialized and at the written bytes
// separately.
TEST(SchemaChannels, DefaultsOfUnsetFields) {
  zq::ch::TransformChannelDataEvent t;
  EXPECT_TRUE(t.absolute_position());
  EXPECT_TRUE(t.absolute_orientation());
  EXPECT_FALSE(t.translate_relative());
  EXPECT_FALSE(t.rotate_relative());
  // Reads through two unset messages. The getters hand out default instances and create nothing,
  // so the rotation has w = 1 while t stays empty.
  EXPECT_EQ(t.transform().rotation().w(), 1.0f);
  // Unset flags are not sent: a transform alone is a whole pose.
  t.mutable_transform()->ParseFromString(Transform());
  EXPECT_EQ(Wire(t), Hex(L(1, Transform()).bytes));

  zq::ch::QuatChannelDataEvent q;
  EXPECT_EQ(q.w(), 1.0f);
  EXPECT_TRUE(q.absolute());
  q.set_x(0);
  q.set_y(0);
  q.set_z(0);
  // w already reads as 1.0, but it is required and was never set, so the default does not complete
  // the message. Writing the same value explicitly does.
  EXPECT_FALSE(q.IsInitialized());
  q.set_w(1);
  EXPECT_TRUE(q.IsInitialized());
  EXPECT_TRUE(zq::ch::Vec3ChannelDataEvent().absolute());

  zq::ch::LifecycleDataEvent life;
  // Zero is not a valid type here, so an unset type reads as the first declared value, 1. A reader
  // cannot tell that from a real event of type 1 without asking for presence.
  EXPECT_EQ(life.type(), zq::ch::LifecycleDataEvent_Type_Type_Value1);
  EXPECT_FALSE(life.IsInitialized());

  zq::ch::HeadTrackingStateDataEvent head;
  head.set_mode(zq::sd::ZQHeadTrackingMode_6Dof);
  head.set_confidence(0.5f);
  // Clear goes back to the declared defaults and not to zero: confidence turns from 0.5 into 1.0.
  // It also drops presence, so the message is incomplete again.
  head.Clear();
  EXPECT_EQ(head.mode(), zq::sd::ZQHeadTrackingMode_Unavailable);
  EXPECT_EQ(head.confidence(), 1.0f);
  EXPECT_FALSE(head.IsInitialized());

  // An unset handle reads as 2^64 - 1, not 0, so that code testing for a zero handle would not
  // notice a missing one.
  EXPECT_EQ(zq::ch::MeshDataEvent().handle().handle(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(zq::ch::RaycastResultsDataEvent().request().handle(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(zq::ch::PlaneDataEvent_Plane().rotation().w(), 1.0f);

  zq::sd::FrameParams fp;
  // Zeros that were sent count as present and are written back. The three optional fields read as
  // 1, 1000.0 and false, yet they must not show up in the output, which has to equal the input
  // byte for byte.
  const std::string sixFields = Msg({F(1, 0), F(2, 0), F(3, 0), V(4, 0), F(5, 0), V(6, 0)});
  ASSERT_TRUE(fp.ParseFromString(sixFields));
  EXPECT_EQ(fp.version(), 1);
  EXPECT_EQ(fp.stereo_depth(), 1000.0f);
  EXPECT_FALSE(fp.vignette());
  EXPECT_EQ(Wire(fp), Hex(sixFields));

  zq::rss::Codec codec;
  // The getter returns the same value whether or not the type was sent, since there is only one;
  // has_type is what separates the two cases.
  EXPECT_EQ(codec.type(), zq::rss::Codec_CodecType_CODEC_TYPE_1);
  EXPECT_FALSE(codec.has_type());

  zq::bd::BufferDescriptor bd;
  EXPECT_EQ(bd.descriptor_case(), zq::bd::BufferDescriptor::DESCRIPTOR_NOT_SET);
  EXPECT_EQ(bd.buffersize(), 0u);
  EXPECT_FALSE(bd.IsInitialized());
  // Setting the size to 0 leaves the value read before unchanged but makes the required field
  // present, which is all that completeness asks for. No oneof member is needed.
  bd.set_buffersize(0);
  EXPECT_TRUE(bd.IsInitialized());
}

// The expected bytes are spelled out by hand, so they hold even if the helpers that build the
// other samples change. A tag is the field number times 8 plus the wire type: 0 for a varint, 2
// for length-delimited, 5 for four fixed bytes.
TEST(SchemaChannels, GoldenBytes) {
  std::vector<Golden> cases;

  zq::ch::PcfDataEvent pcf;
  // Calling the mutable accessor is enough to make the sub-message present. It is written with
  // length 0 after the tag 1A, which is 3 * 8 + 2.
  pcf.mutable_pcf();
  cases.push_back({"pcf event uses field 3", Wire(pcf), "1A 00"});

  zq::ch::MeshDataEvent_Block block;
  // An element carries its own tag, 30 for an index and 45 for a confidence. A packed writer would
  // give 32 02 01 02 for the two indices. The required fields are unset, which works because Wire
  // serializes partial messages.
  block.add_indices(1);
  block.add_indices(2);
  block.add_confidence(1.0f);
  cases.push_back({"block lists unpacked", Wire(block), "30 01 30 02 45 00 00 80 3F"});

  zq::ch::AudioBufferChannelDataEvent audio;
  audio.set_buffer(Bytes({1, 2, 3}));
  cases.push_back({"audio buffer", Wire(audio), "12 03 01 02 03"});

  zq::ch::AudioOutputStatusChannelDataEvent status;
  // Tag 15 is 2 * 8 + 5, followed by 0.5f (0x3F000000) with the lowest byte first.
  status.set_volume(0.5f);
  cases.push_back({"volume", Wire(status), "15 00 00 00 3F"});

  zq::ch::KeyboardDataEvent key;
  auto* kud = key.mutable_key_up_down();
  // 280 is 2 * 128 + 24, so its varint is 98 02. The false flag and the zero modifiers are written
  // too because they were set, which brings the nested message to 7 bytes.
  kud->set_key_code(zq::sd::ZQKeyCode_Key280);
  kud->set_is_down(false);
  kud->set_modifiers(0);
  cases.push_back({"key up", Wire(key), "12 07 08 98 02 10 00 18 00"});

  zq::bd::BufferDescriptor bd;
  // The member is created before the size is set, yet it is written last, since output follows
  // field numbers. Its tag is 100 * 8 + 2 = 802 = 6 * 128 + 34, which gives A2 06.
  bd.mutable_manual_shared_memory_sync_buffer_descriptor();
  bd.set_buffersize(64);
  cases.push_back({"member 100 after field 6, two-byte tag", Wire(bd), "30 40 A2 06 00"});

  zq::sd::CreateClient_Reply reply;
  reply.set_result(zq::sd::ZQResult_Ok);
  // The list keeps the order in which values were added, so 2 (GPU) comes before 1 (codec).
  // Sorting them would change the bytes.
  reply.add_serializer_types(zq::rss::RESOURCE_SERIALIZER_GPU);
  reply.add_serializer_types(zq::rss::RESOURCE_SERIALIZER_CODEC);
  cases.push_back({"serializer types unpacked", Wire(reply), "08 00 18 02 18 01"});

  CheckGoldens(cases);
}

TEST(SchemaChannels, OneofLastMemberOnTheWireWins) {
  zq::ch::AudioOutputStatusChannelDataEvent status;
  status.set_volume(0.5f);
  // Setting the event drops the volume, which then reads as 0 and not as the 0.5 stored before.
  status.set_audio_event(zq::sd::ZQAudioEvent_Event3);
  EXPECT_EQ(status.status_case(), zq::ch::AudioOutputStatusChannelDataEvent::kAudioEvent);
  EXPECT_EQ(status.volume(), 0.0f);

  // The parser takes members in the order they arrive, so the volume replaces the output device
  // even though its field number is lower. Parsing into a used message clears it first, so the
  // audio event set above is gone as well.
  ASSERT_TRUE(status.ParseFromString(Msg({V(3, 1), F(2, 0.25f)})));
  EXPECT_EQ(status.status_case(), zq::ch::AudioOutputStatusChannelDataEvent::kVolume);
  EXPECT_EQ(status.volume(), 0.25f);
  // An output device out of range leaves the member before it in place.
  ASSERT_TRUE(status.ParseFromString(Msg({F(2, 0.25f), V(3, 2)})));
  EXPECT_EQ(status.status_case(), zq::ch::AudioOutputStatusChannelDataEvent::kVolume);
  // The refused value 2 is kept as unknown data and written after the volume, as 18 02. A reader
  // that knows more devices would therefore still receive it.
  EXPECT_EQ(Wire(status), "15 00 00 80 3E 18 02");

  // The bytes already include the tag and length of field 2, so they can be joined before or after
  // the character field to test both orders.
  const std::string upDown = L(2, Msg({V(1, 65), V(2, 1), U(3, 0)})).bytes;
  zq::ch::KeyboardDataEvent key;
  ASSERT_TRUE(key.ParseFromString(U(1, 97).bytes + upDown));
  EXPECT_EQ(key.data_case(), zq::ch::KeyboardDataEvent::kKeyUpDown);
  ASSERT_TRUE(key.ParseFromString(upDown + U(1, 97).bytes));
  EXPECT_EQ(key.data_case(), zq::ch::KeyboardDataEvent::kCharacter);
  EXPECT_EQ(key.character(), 97u);
  EXPECT_FALSE(key.has_key_up_down());
  // Neither member is required, so an event with nothing set is complete and encodes to no bytes
  // at all.
  key.Clear();
  EXPECT_TRUE(key.IsInitialized());
  EXPECT_EQ(Wire(key), "");

  zq::bd::BufferDescriptor bd;
  // Members 1 and 100 are both on the wire with field 6 between them. The later one stays, and the
  // size is unaffected because it lies outside the oneof.
  ASSERT_TRUE(bd.ParseFromString(Msg({L(1, Msg({U(1, 1), L(2, Msg({U(1, 2)}))})), U(6, 8),
                                      L(100, Msg({L(1, ""), U(2, 1), U(3, 2), U(4, 3), U(5, 4), V(6, 0)}))})));
  EXPECT_EQ(bd.descriptor_case(), zq::bd::BufferDescriptor::kManualSharedMemorySyncBufferDescriptor);
  // The array added here lacks its required fields, but choosing the planes member next throws it
  // away. What makes bd incomplete afterwards is the empty planes descriptor with its nine
  // required fields.
  bd.mutable_data_array_descriptor()->add_data_array();
  bd.mutable_planes_buffer_descriptor();
  EXPECT_EQ(bd.descriptor_case(), zq::bd::BufferDescriptor::kPlanesBufferDescriptor);
  EXPECT_FALSE(bd.IsInitialized());
  // The raw descriptor has no fields, so it is complete when empty. Together with the size still
  // held from the parse, this makes the whole message complete.
  bd.mutable_raw_buffer_descriptor();
  EXPECT_TRUE(bd.IsInitialized());

  zq::rss::ResourceSerializer rs;
  // The type field and the oneof are not tied together: naming the GPU type does not stop the
  // codec member from replacing the GPU data. Callers have to keep the two in step themselves.
  rs.set_serializer_type(zq::rss::RESOURCE_SERIALIZER_GPU);
  rs.mutable_gpu()->set_memory_handle(1);
  rs.mutable_codec();
  EXPECT_EQ(rs.serializer_case(), zq::rss::ResourceSerializer::kCodec);
  EXPECT_FALSE(rs.has_gpu());
}

TEST(SchemaChannels, OutOfRangeEnumsAndRequiredContent) {
  // Key code 281 is no key: the record stays incomplete and the value is
  // written again after the known fields.
  zq::ch::KeyboardDataEvent_KeyUpDownData kud;
  const std::string bytes = Msg({V(1, 281), V(2, 1), U(3, 0)});
  // ParseFromString also checks required fields, so it fails here. ParsePartialFromString reads
  // the same bytes without that check, which lets the test look at what was kept.
  EXPECT_FALSE(kud.ParseFromString(bytes));
  ASSERT_TRUE(kud.ParsePartialFromString(bytes));
  EXPECT_FALSE(kud.has_key_code());
  // 281 is 2 * 128 + 25, so it comes back as 08 99 02, behind the fields that were understood.
  EXPECT_EQ(Wire(kud), "10 01 18 00 08 99 02");
  zq::ch::KeyboardDataEvent key;
  // The completeness check goes into sub-messages, so one unusable key code makes the parse of the
  // enclosing event fail.
  EXPECT_FALSE(key.ParseFromString(L(2, bytes).bytes));

  zq::rss::Codec codec;
  ASSERT_TRUE(codec.ParsePartialFromString(Msg({V(1, 2)})));
  EXPECT_FALSE(codec.has_type());
  EXPECT_EQ(Wire(codec), "08 02");

  zq::ch::LifecycleDataEvent life;
  // 0 lies just below the valid range and 9 is its upper end. The type is required, so a refused
  // value fails the whole parse.
  EXPECT_FALSE(life.ParseFromString(Msg({V(1, 0)})));
  EXPECT_TRUE(life.ParseFromString(Msg({V(1, 9)})));

  // Fields the message does not declare survive.
  zq::ch::PcfDataEvent pcf;
  ASSERT_TRUE(pcf.ParseFromString(Msg({V(1, 5), L(3, ""), L(2, "x")})));
  // Field 3 comes first because it is declared. Fields 1 and 2 follow in the order they arrived,
  // as 08 05 and 12 01 78.
  EXPECT_EQ(Wire(pcf), "1A 00 08 05 12 01 78");

  // An optional sub-message that is present must be complete.
  zq::ch::GraphicsContractChannelDataEvent contract;
  ASSERT_TRUE(contract.ParseFromString(Msg({U(1, 1), L(2, CameraArray())})));
  // Merely touching the accessor adds an empty clip extents array, whose required fields 1 and 3
  // are missing. Code that only wants to read should use the const getter or ask for presence
  // first.
  contract.mutable_clip_extents();
  EXPECT_FALSE(contract.IsInitialized());

  zq::sd::CreateClient_Reply reply;
  // Field 3 arrives as one packed run although the schema writes it unpacked. Readers must accept
  // both forms, so the three bytes become three elements.
  ASSERT_TRUE(reply.ParseFromString(Msg({V(1, 0), L(3, Bytes({2, 0, 1}))})));
  EXPECT_EQ(reply.serializer_types_size(), 3);
  // Only field 2 of the codec is given, so its required type is missing. The codec is optional in
  // the reply but has to be complete once it is there.
  reply.mutable_codec()->ParsePartialFromString(Msg({U(2, 5)}));
  EXPECT_FALSE(reply.IsInitialized());

  zq::ch::MeshDataEvent_Block block;
  // Single elements and a packed run of the same field are joined in arrival order: 1, then 2 and
  // 3, then 4. The partial parse is needed because the required fields of the block are not sent.
  ASSERT_TRUE(block.ParsePartialFromString(Msg({U(6, 1), L(6, Bytes({2, 3})), U(6, 4)})));
  ASSERT_EQ(block.indices_size(), 4);
  EXPECT_EQ(block.indices(3), 4u);
}
