#include "base/log.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <map>

namespace fw::log {

struct CaptureSink::Impl {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

// Every logger carries one dispatch sink that forwards to the attached
// captures. spdlog's sink list is not safe to change while other threads log,
// so captures come and go in our own list instead. While no capture is
// attached the loggers sit at level "off", so a record is dropped before its
// text is even formatted.
class Registry {
 public:
  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lock(mu_);
    auto it = loggers_.find(target);
    if (it != loggers_.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), dispatch_);
    logger->set_level(captures_.empty() ? spdlog::level::off : spdlog::level::trace);
    loggers_.emplace(std::string(target), logger);
    return logger;
  }

  void attach(std::shared_ptr<CaptureSink::Impl> c) {
    std::lock_guard lock(mu_);
    {
      std::lock_guard clock(captures_mu_);
      captures_.push_back(std::move(c));
    }
    set_levels(spdlog::level::trace);
  }

  void detach(const std::shared_ptr<CaptureSink::Impl>& c) {
    std::lock_guard lock(mu_);
    bool none = false;
    {
      std::lock_guard clock(captures_mu_);
      std::erase(captures_, c);
      none = captures_.empty();
    }
    if (none) set_levels(spdlog::level::off);
  }

  void deliver(const spdlog::details::log_msg& msg) {
    Record r{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
             std::string(msg.payload.data(), msg.payload.size())};
    std::lock_guard clock(captures_mu_);
    for (const auto& c : captures_) {
      std::lock_guard rl(c->mu);
      c->records.push_back(r);
    }
  }

 private:
  class DispatchSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
   public:
    explicit DispatchSink(Registry* r) : registry_(r) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { registry_->deliver(msg); }
    void flush_() override {}

   private:
    Registry* registry_;
  };

  void set_levels(spdlog::level::level_enum level) {
    for (auto& [name, logger] : loggers_) logger->set_level(level);
  }

  std::mutex mu_;  // loggers_; taken before captures_mu_
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
  std::mutex captures_mu_;
  std::vector<std::shared_ptr<CaptureSink::Impl>> captures_;
  std::shared_ptr<DispatchSink> dispatch_ = std::make_shared<DispatchSink>(this);
};

// Never destroyed: tasks may still log while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  return registry().get(target);
}

CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) {
  registry().attach(impl_);
}

CaptureSink::~CaptureSink() {
  registry().detach(impl_);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

bool CaptureSink::contains(std::string_view target, std::string_view text_part) const {
  std::lock_guard lock(impl_->mu);
  return std::any_of(impl_->records.begin(), impl_->records.end(), [&](const Record& r) {
    return r.target == target && r.text.find(text_part) != std::string::npos;
  });
}

}  // namespace fw::log
