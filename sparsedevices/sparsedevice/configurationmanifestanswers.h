#pragma once

#include <functional>
#include <string>
#include <vector>

#include "amessagepipes.h"
#include "manifestprocessor.h"
#include "sparsedevicerequests.pb.h"

// The answers of the four requests that convert device configurations
// between their message form and JSON configuration manifests, for every
// handler that answers them. They touch no device state; a device class
// differs only in how it reads and writes the manifest text, which it gives
// as a ConfigurationManifestFormat. Each function sends exactly one answer
// (the reply, or a generic error, logged) on the pipe and returns the
// send's result. Runs on the thread of the pipe.

// The answer to a manifest the reader refused without a text of its own.
extern const char* const kManifestParseError;

struct ConfigurationManifestFormat {
  // Reads manifest text (of one device, or of several) into the processor;
  // false with error set to the answer when it is refused.
  using Reader =
      std::function<bool(const std::string& manifest, ManifestProcessor& processor, std::string& error)>;
  Reader read;
  Reader readMulti;
  // Writes the entry (the entries) as manifest text.
  std::function<std::string(ManifestProcessor::ManifestData& entry)> write;
  std::function<std::string(std::vector<ManifestProcessor::ManifestData>& entries)> writeMulti;
};

bool AnswerSerializeDeviceConfiguration(AMessagePipeRequestReply* pipe,
                                        const zq::sd::SerializeDeviceConfiguration& request,
                                        const ConfigurationManifestFormat& format);
bool AnswerDeserializeDeviceConfiguration(AMessagePipeRequestReply* pipe,
                                          const zq::sd::DeserializeDeviceConfiguration& request,
                                          const ConfigurationManifestFormat& format);
bool AnswerSerializeMultiDeviceConfiguration(AMessagePipeRequestReply* pipe,
                                             const zq::sd::SerializeMultiDeviceConfiguration& request,
                                             const ConfigurationManifestFormat& format);
bool AnswerDeserializeMultiDeviceConfiguration(AMessagePipeRequestReply* pipe,
                                               const zq::sd::DeserializeMultiDeviceConfiguration& request,
                                               const ConfigurationManifestFormat& format);
