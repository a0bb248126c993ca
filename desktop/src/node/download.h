// Model downloads: one background task per model, trying the entry's sources
// in order, resuming the ".part" file with a range request, reporting
// {"kind":"progress"}, {"kind":"downloaded"} and {"kind":"error","where":"download"}
// node events. Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "node/state.h"

namespace corvane::node {

inline constexpr const char* kUnknownModel = "unknown model";
inline constexpr const char* kAllMirrorsFailed = "all mirrors failed: ";
inline constexpr const char* kDiskWriteFailed = "disk write failed";

// Starts the download task and returns at once. Succeeds without doing
// anything when the model is downloaded already or its download is running.
std::expected<void, std::string> request_model_download(const EventSinkPtr& app,
                                                        const SharedNode& node,
                                                        const std::string& model_id);

// The task body (blocking): fetch, resume, report, record the outcome.
void download_model(const EventSinkPtr& app, const SharedNode& node, const CatalogueEntry& entry,
                    const std::filesystem::path& destination);

// The partial file: the extension replaced by ".part".
std::filesystem::path partial_path(const std::filesystem::path& destination);

}  // namespace corvane::node
