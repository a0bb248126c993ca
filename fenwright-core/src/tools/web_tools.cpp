// webfetch, image_gen and ocr: one request each, with a client of their own.
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/http.h"
#include "base/process.h"
#include "base/utf8.h"
#include "tools/internal.h"

namespace fw {

namespace {

// Only webfetch sends this; the two service calls set no User-Agent of their own.
constexpr const char* kUserAgent = "Halvorn/0.8";
constexpr const char* kImageGenPath = "/api/ai/image/gen";
constexpr const char* kOcrPath = "/api/ai/ocr";
constexpr const char* kCredentialVar = "HV_USER_TOKEN";
constexpr const char* kDefaultSize = "1024x1024";

// The texts below are fmt patterns whose {} are filled in order, so a changed pattern must keep
// the arguments its caller passes: kImageFailed, for one, takes the status first and then the
// start of the reply's body.
constexpr const char* kRequestFailed = "请求失败: {}";
constexpr const char* kHttpStatus = "HTTP {}";
constexpr const char* kReadReplyFailed = "读取响应失败: {}";
constexpr const char* kFetchCutNotice = "...（已截断到 {} 字符）";
constexpr const char* kImageRequestFailed = "图片生成请求失败: {}";
constexpr const char* kImageFailed = "图片生成失败 {}: {}";
constexpr const char* kParseFailed = "解析响应失败: {}";
constexpr const char* kImageUrl = "图片已生成：![图片]({})";
constexpr const char* kImageBase64 = "图片已生成（base64，长度 {}）";
constexpr const char* kImageReply = "图片生成响应: {}";
constexpr const char* kImageReadFailed = "读取图片失败 {}: {}";
constexpr const char* kOcrRequestFailed = "OCR 请求失败: {}";
constexpr const char* kOcrFailed = "OCR 失败: HTTP {}";

// At each call, the value read at the program's start (take_credentials:
// the environment no longer holds it), else the environment's; unset (or not
// UTF-8) gives "".
std::string credential() {
  const auto v = credential_value(kCredentialVar);
  if (!v || !utf8::is_valid(*v)) return {};
  return *v;
}

// Joins the two as they stand. The paths here begin with "/", so a base that ended in "/" would
// give a double slash.
std::string service_url(const BuiltinToolsSettings& settings, std::string_view path) {
  return settings.ai_service_base + std::string(path);
}

}  // namespace

// Works in two passes: the first drops each "<", each ">" and what lies between them, the second
// folds runs of white space. "<p>Hi  <b>you</b></p>" becomes "Hi  you" and then "Hi you". Nothing
// is put in a tag's place, entities stay as written, and after a "<" that is never closed the rest
// is dropped.
std::string html_to_text(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    // "<" and ">" are ASCII, so walking bytes keeps multi-byte characters whole.
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      stripped += c;
    }
  }
  std::string out;
  // The space goes in front of every piece but the first, so the result neither begins nor ends
  // with one.
  for (auto piece : utf8::split_white_space(stripped)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

namespace tools_detail {

// Fetches the page, turns it into plain text and cuts that to the length asked for. Each failure
// comes back as an error text for the caller.
ToolOutcome webfetch_tool(const json& args, const CancelToken& token,
                          const BuiltinToolsSettings& settings) {
  auto url = text_argument(args, "url");
  if (!url) return std::unexpected(missing_argument("url"));
  // Compared with the size in bytes of the extracted text, not of the HTML; the download has its
  // own bound in webfetch_max_body_bytes.
  const std::uint64_t max_length =
      count_argument(args, "max_length").value_or(kWebfetchDefaultMaxLength);

  http::Request req;
  req.method = "GET";
  req.url = *url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.total_timeout = settings.webfetch_timeout;
  // Taken before the request is opened, so time spent waiting for the head also counts against
  // reading the body.
  const auto deadline = deadline_in(settings.webfetch_timeout);
  auto stream = http::Stream::open(req, token);
  if (!stream) return std::unexpected(fmt::format(kRequestFailed, stream.error().text));
  const int status = (*stream)->status();
  // Any status outside 200 to 299 ends the call here, before the body is read.
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format(kHttpStatus, http::status_text(status)));
  }
  // A page is read only up to a bound, so a huge or endless body costs no
  // more memory than that.
  auto body = (*stream)->read_all(deadline, token, settings.webfetch_max_body_bytes);
  if (!body) return std::unexpected(fmt::format(kReadReplyFailed, body.error().text));

  // Decoding comes first, so the tag removal and the cut below work on valid UTF-8 whatever bytes
  // the server sent.
  std::string text = html_to_text(utf8::decode_lossy(*body));
  // A text of exactly max_length bytes is returned whole. The notice is added after the cut, so a
  // cut result can be longer than max_length.
  if (text.size() > max_length) {
    std::string cut(utf8::cut_bytes(text, static_cast<std::size_t>(max_length)));
    cut += fmt::format(kFetchCutNotice, max_length);
    return cut;
  }
  return text;
}

// Posts prompt and size as JSON and answers with a text about the image: its link, the length of
// its base64 data, or else the reply itself.
ToolOutcome image_gen_tool(const json& args, const CancelToken& token,
                           const BuiltinToolsSettings& settings) {
  auto prompt = text_argument(args, "prompt");
  if (!prompt) return std::unexpected(missing_argument("prompt"));
  const std::string size = text_argument(args, "size").value_or(kDefaultSize);

  ordered_json request_body;
  request_body["prompt"] = *prompt;
  request_body["size"] = size;
  http::Request req;
  req.method = "POST";
  req.url = service_url(settings, kImageGenPath);
  req.headers = {{"Authorization", "Bearer " + credential()}, {"Content-Type", "application/json"}};
  req.body = dump_json(request_body);
  req.total_timeout = settings.image_gen_timeout;
  auto stream = http::Stream::open(req, token);
  if (!stream) return std::unexpected(fmt::format(kImageRequestFailed, stream.error().text));
  const int status = (*stream)->status();
  // Read before the status is checked, because a failure quotes the start of the body. kForever
  // sets no separate deadline for the read; the limit given with the request is total_timeout.
  auto body = (*stream)->read_all(deadline_in(kForever), token);
  if (status < 200 || status > 299) {
    // If the body could not be read either, the status is still reported, with nothing after it.
    const std::string text = body ? utf8::decode_lossy(*body) : std::string();
    return std::unexpected(fmt::format(kImageFailed, http::status_text(status),
                                       utf8::cut_bytes(text, kImageGenErrorBodyLimit)));
  }
  // A body that cannot be read fails as the reply's parse would.
  if (!body) return std::unexpected(fmt::format(kParseFailed, body.error().text));
  auto reply = parse_json(*body);
  if (!reply) return std::unexpected(fmt::format(kParseFailed, reply.error()));
  if (reply->is_object()) {
    // "url" wins over "b64_json", but only as a string: a reply with "url": null goes on to the
    // next check.
    if (auto it = reply->find("url"); it != reply->end() && it->is_string()) {
      return fmt::format(kImageUrl, it->get<std::string>());
    }
    // Only the length of the encoded text is told, so the image data itself never enters the
    // tool's result.
    if (auto it = reply->find("b64_json"); it != reply->end() && it->is_string()) {
      return fmt::format(kImageBase64, it->get_ref<const std::string&>().size());
    }
  }
  return fmt::format(kImageReply, dump_json(*reply));
}

// Resolves the path against work_dir, uploads the file and returns the text found in the reply.
ToolOutcome ocr_tool(const json& args, std::optional<std::string_view> work_dir,
                     const CancelToken& token, const BuiltinToolsSettings& settings) {
  auto path_arg = text_argument(args, "path");
  if (!path_arg) return std::unexpected(missing_argument("path"));
  const std::string path = resolve_tool_path(*path_arg, work_dir);

  auto image = read_chosen_file(path);
  if (!image) {
    // A refused read gets the shared refusal wording, while other read errors name the path and
    // the cause.
    if (image.error().refused) {
      return std::unexpected(refusal_text("ocr", *image.error().refused));
    }
    return std::unexpected(fmt::format(kImageReadFailed, path, image.error().text));
  }

  http::Request req;
  req.method = "POST";
  req.url = service_url(settings, kOcrPath);
  req.headers = {{"Authorization", "Bearer " + credential()}};
  // The name and type sent are fixed, whatever the file is called. The bytes are moved into the
  // request, so `image` must not be used after this.
  req.multipart.push_back(http::MultipartPart{"file", std::move(*image), std::string("image.png"),
                                              std::string("image/png")});
  req.total_timeout = settings.ocr_timeout;
  auto stream = http::Stream::open(req, token);
  if (!stream) return std::unexpected(fmt::format(kOcrRequestFailed, stream.error().text));
  const int status = (*stream)->status();
  // Checked before the body is read, so unlike image_gen the error carries the status alone.
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format(kOcrFailed, http::status_text(status)));
  }
  auto body = (*stream)->read_all(deadline_in(kForever), token);
  if (!body) return std::unexpected(fmt::format(kParseFailed, body.error().text));
  auto reply = parse_json(*body);
  if (!reply) return std::unexpected(fmt::format(kParseFailed, reply.error()));
  if (reply->is_object()) {
    // A "text" at the top level comes first, then one inside "data": {"data":{"text":"x"}} gives
    // "x".
    if (auto it = reply->find("text"); it != reply->end() && it->is_string()) {
      return it->get<std::string>();
    }
    if (auto data = reply->find("data"); data != reply->end() && data->is_object()) {
      if (auto it = data->find("text"); it != data->end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
  }
  // Valid JSON with no text in either place counts as success with an empty result, not as an
  // error.
  return std::string();
}

}  // namespace tools_detail

}  // namespace fw
