#pragma once

#include "channels.pb.h"

// The names of each channel data type besides its wire type name: the data
// type name ("Transform": what items report, the registration key, the type
// of descriptors and manifests) and the message class name (for log texts).
// Each is one constant; items and the factory's registration read the same.
template <typename T>
struct ChannelDataType;

#define ZQ_CHANNEL_DATA_TYPE(Message, DataTypeName)          \
  template <>                                                \
  struct ChannelDataType<zq::ch::Message> {                  \
    static constexpr const char* kName = DataTypeName;       \
    static constexpr const char* kClassName = "zq::ch::" #Message; \
  }

ZQ_CHANNEL_DATA_TYPE(IntegerChannelDataEvent, "Integer");
ZQ_CHANNEL_DATA_TYPE(TimestampChannelDataEvent, "Timestamp");
ZQ_CHANNEL_DATA_TYPE(Vec3ChannelDataEvent, "Vec3");
ZQ_CHANNEL_DATA_TYPE(QuatChannelDataEvent, "Quat");
ZQ_CHANNEL_DATA_TYPE(TransformChannelDataEvent, "Transform");
ZQ_CHANNEL_DATA_TYPE(IndexedTransformChannelDataEvent, "Indexed Transform");
ZQ_CHANNEL_DATA_TYPE(AudioBufferChannelDataEvent, "Audio Buffer Data");
ZQ_CHANNEL_DATA_TYPE(AudioOutputStatusChannelDataEvent, "Audio Output Status");
ZQ_CHANNEL_DATA_TYPE(SharedBufferChannelDataUpdatedEvent, "Shared Buffer Data");
ZQ_CHANNEL_DATA_TYPE(HeadTrackingStateDataEvent, "Head Tracking State");
ZQ_CHANNEL_DATA_TYPE(GraphicsContractChannelDataEvent, "Graphics Contract");
ZQ_CHANNEL_DATA_TYPE(EyeTrackingStateDataEvent, "Eye Tracking State");
ZQ_CHANNEL_DATA_TYPE(HandTrackingKeypointDataEvent, "Hand Tracking Keypoint Data");
ZQ_CHANNEL_DATA_TYPE(HandTrackingDataEvent, "Hand Tracking Data");
ZQ_CHANNEL_DATA_TYPE(InputControllerDataEvent, "Input Controller");
ZQ_CHANNEL_DATA_TYPE(LifecycleDataEvent, "Lifecycle Event");
ZQ_CHANNEL_DATA_TYPE(FeatureChannelDataEvent, "Feature");
ZQ_CHANNEL_DATA_TYPE(ImageTargetResultDataEvent, "Image Target Result");
ZQ_CHANNEL_DATA_TYPE(RaycastResultsDataEvent, "Raycast Results");
ZQ_CHANNEL_DATA_TYPE(MeshDataEvent, "Mesh");
ZQ_CHANNEL_DATA_TYPE(MeshInfoDataEvent, "Mesh Info");
ZQ_CHANNEL_DATA_TYPE(PlaneDataEvent, "Planes");
ZQ_CHANNEL_DATA_TYPE(PcfDataEvent, "Pcf");
ZQ_CHANNEL_DATA_TYPE(ControllerSystemStateDataEvent, "Controller System State");
ZQ_CHANNEL_DATA_TYPE(KeyboardDataEvent, "Keyboard Data");

#undef ZQ_CHANNEL_DATA_TYPE
