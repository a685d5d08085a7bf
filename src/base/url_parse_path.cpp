// The URL state machine from the path start to the fragment.
#include "base/url_detail.h"

namespace tessarin {
using namespace url_detail;

void UrlParser::shorten_path() {
  if (url_.scheme_ == "file" && segments_.size() == 1 && segments_[0].size() == 2 && is_alpha(segments_[0][0]) &&
      segments_[0][1] == ':')
    return;
  if (!segments_.empty()) segments_.pop_back();
}

// The buffer is a whole segment: "." and ".." act on the path, anything
// else joins it.
void UrlParser::end_segment(bool slash) {
  if (is_double_dot(buffer_)) {
    shorten_path();
    if (!slash) segments_.emplace_back();
  } else if (is_single_dot(buffer_)) {
    if (!slash) segments_.emplace_back();
  } else {
    if (url_.scheme_ == "file" && segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
    segments_.push_back(std::move(buffer_));
  }
  buffer_.clear();
}

void UrlParser::start_query(State& state) {
  url_.query_.emplace();
  state = State::Query;
}

void UrlParser::start_fragment(State& state) {
  url_.fragment_.emplace();
  state = State::Fragment;
}

bool UrlParser::step_path(State& state, ptrdiff_t& p, int c) {
  const bool sp = special();
  const bool slash = c == '/' || (sp && c == '\\');
  switch (state) {
    case State::PathStart:
      if (sp) {
        state = State::Path;
        if (!slash) --p;
      } else if (!state_override_ && c == '?') {
        start_query(state);
      } else if (!state_override_ && c == '#') {
        start_fragment(state);
      } else if (c != kEof) {
        state = State::Path;
        if (c != '/') --p;
      } else if (state_override_ && !url_.host_present_) {
        segments_.emplace_back();
      }
      break;
    case State::Path:
      if (c == kEof || slash || (!state_override_ && (c == '?' || c == '#'))) {
        end_segment(slash);
        if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        }
      } else {
        append_encoded(buffer_, static_cast<uint8_t>(c), EncodeSet::Path);
      }
      break;
    case State::OpaquePath:
      if (c == '?') {
        start_query(state);
      } else if (c == '#') {
        start_fragment(state);
      } else if (c != kEof) {
        append_encoded(url_.path_, static_cast<uint8_t>(c), EncodeSet::C0Control);
      }
      break;
    case State::Query:
      if (!state_override_ && c == '#') {
        start_fragment(state);
      } else if (c != kEof) {
        append_encoded(*url_.query_, static_cast<uint8_t>(c), sp ? EncodeSet::SpecialQuery : EncodeSet::Query);
      }
      break;
    case State::Fragment:
      if (c != kEof) append_encoded(*url_.fragment_, static_cast<uint8_t>(c), EncodeSet::Fragment);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace tessarin
