/*
 * Finds a meeting's folder through its database row, then reads or edits the two label keys in
 * that folder's metadata.json. Two read paths exist: the plain one returns the stored overrides or
 * an error, while the resolved one swallows errors and falls back to the global labels and then to
 * fixed defaults. Saving passes an edit callback to the shared metadata writer, which runs it on
 * the file's current text. Folders outside the recordings root are held to a stricter rule: their
 * metadata.json must already name the same meeting.
 */
#include "config/meeting_speaker_labels.hpp"

#include "audio/persistence/channel_labels.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "config/detail/json_rules.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::config {

namespace {
constexpr const char* kTarget = "app_lib::config::meeting_speaker_labels";

// The code points with Unicode's White_Space property. The zero-width space U+200B lies just past
// the 0x2000 to 0x200A range and so counts as text.
bool unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Nothing but white space (Unicode sense); the text is valid UTF-8.
bool blank(std::string_view s) {
  // Decodes one code point per round and stops at the first that is not a space. The bytes C2 A0
  // give 0x02, then (0x02 << 6) | 0x20 = 0xA0, a no-break space. An empty string skips the loop
  // and counts as blank.
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (b < 0x80) cp = b, len = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, len = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, len = 3;
    else cp = b & 0x07, len = 4;
    // The `i + k < s.size()` test keeps the read inside the view if the last sequence is cut
    // short.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

// Whether `folder` lies inside `root` (both resolved as far as they exist).
bool inside(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  // Resolving links lets two spellings of one place compare equal; on an error the path is only
  // tidied as text.
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) r = root.lexically_normal();
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) f = folder.lexically_normal();
  auto rel = f.lexically_relative(r);
  // With root /r, the folder /r/m1 gives "m1" and passes, /x gives "../x" and fails, and /r itself
  // gives "." and fails: the root is not a meeting folder.
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

nlohmann::ordered_json to_json_value(const MeetingSpeakerLabels& l) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // An absent label is written as null, so both keys are present in the result.
  o["host_label"] = l.host_label ? nlohmann::ordered_json(*l.host_label) : nlohmann::ordered_json(nullptr);
  o["guest_label"] = l.guest_label ? nlohmann::ordered_json(*l.guest_label) : nlohmann::ordered_json(nullptr);
  return o;
}

nlohmann::ordered_json to_json_value(const ResolvedSpeakerLabels& l) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["enabled"] = l.enabled;
  o["host_label"] = l.host_label;
  o["guest_label"] = l.guest_label;
  return o;
}

Result<fs::path> lookup_meeting_folder(MeetingFolderQuery& db, const std::string& meeting_id) {
  if (blank(meeting_id)) return Error::invalid("meeting_id cannot be empty");
  auto row = db.query_folder_path(meeting_id);
  if (!row) return Error::failed("Failed to query meeting folder_path: " + row.error().message);
  if (!row->found) return Error::not_found("Meeting " + meeting_id + " not found");
  // This must come before the join below: an empty path joined to the root would name the
  // recordings folder itself.
  if (!row->folder_path || blank(*row->folder_path))
    return Error::failed("Meeting " + meeting_id + " has no folder_path; per-meeting speaker labels are unavailable");
  fs::path stored(*row->folder_path);
  if (stored.is_absolute()) return stored;
  return db.recordings_root() / stored;
}

// A missing file or a root that is not an object means no overrides, while an unreadable or
// unparsable file is an error. Labels come back exactly as stored, without the trimming that
// get_resolved_speaker_labels relies on.
Result<MeetingSpeakerLabels> read_meeting_label_overrides(const fs::path& folder) {
  detail::FileRead r = detail::read_config_file(folder / "metadata.json");
  MeetingSpeakerLabels labels;
  if (r.kind == detail::FileRead::Missing) return labels;
  if (r.kind == detail::FileRead::Unreadable) return Error::io("Failed to read metadata.json: " + r.error);
  auto v = detail::try_parse_generic(r.text);
  if (!v) return Error::invalid("Failed to parse metadata.json: " + v.error().message);
  if (!v->is_object()) return labels;
  if (auto it = v->find("host_label"); it != v->end() && it->is_string()) labels.host_label = it->get<std::string>();
  if (auto it = v->find("guest_label"); it != v->end() && it->is_string()) labels.guest_label = it->get<std::string>();
  return labels;
}

void set_or_remove_label(nlohmann::ordered_json& object, const char* key, const std::optional<std::string>& label) {
  // Blankness only decides between setting and erasing; the label is stored as given, outer spaces
  // included. Erasing a key that is not there does nothing.
  if (label && !blank(*label)) object[key] = *label;
  else object.erase(key);
}

Result<MeetingSpeakerLabels> get_meeting_speaker_labels(MeetingFolderQuery& db, const std::string& meeting_id) {
  auto folder = lookup_meeting_folder(db, meeting_id);
  if (!folder) return folder.error();
  return read_meeting_label_overrides(*folder);
}

ResolvedSpeakerLabels get_resolved_speaker_labels(const fs::path& app_data_dir, MeetingFolderQuery* db,
                                                  const std::string& meeting_id) {
  SpeakerIdentificationConfig global;
  if (auto g = load_speaker_identification_config(app_data_dir)) {
    global = *g;
  } else {
    CV_WARN(kTarget, "Failed to load global speaker config (falling back to defaults): {}", g.error().message);
  }
  // The meeting's own names are read as every other place that shows a
  // channel reads them (trimmed), so the page says what search and the API say.
  audio::persistence::ChannelLabelOverrides own;
  if (db) {
    // A failed lookup is ignored, so an unknown meeting still gets the global labels.
    if (auto folder = lookup_meeting_folder(*db, meeting_id)) own = audio::persistence::read_channel_label_overrides(*folder);
  }
  // The meeting's own name wins, then a global label that is not blank, then the fallback. With no
  // own name and a global label of two spaces, the fallback is used.
  auto pick = [](const std::optional<std::string>& mine, const std::string& global_label, std::string_view fallback) {
    if (mine) return *mine;
    if (!blank(global_label)) return global_label;
    return std::string(fallback);
  };
  ResolvedSpeakerLabels r;
  r.enabled = global.enabled;
  r.host_label = pick(own.mic, global.host_label, audio::persistence::kDefaultMicLabel);
  r.guest_label = pick(own.system, global.guest_label, audio::persistence::kDefaultSystemLabel);
  return r;
}

Status save_meeting_speaker_labels(MeetingFolderQuery& db, const std::string& meeting_id,
                                   const std::optional<std::string>& host_label,
                                   const std::optional<std::string>& guest_label) {
  auto folder = lookup_meeting_folder(db, meeting_id);
  if (!folder) return folder.error();
  const bool in_root = inside(db.recordings_root(), *folder);
  // Every change of metadata.json goes through the one metadata writer: it
  // holds the folder's lock across the read and the commit and never writes
  // through a link.
  auto edit = [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    detail::json object;
    std::optional<detail::json> parsed;
    if (current) {
      auto v = detail::try_parse_generic(*current);
      if (!v) {
        // Inside the root a parse failure is reported as such. Outside it, `parsed` stays empty
        // and the ownership test below gives its own error instead.
        if (in_root) return Error::invalid("Failed to parse metadata.json: " + v.error().message);
      } else {
        parsed = std::move(*v);
      }
    }
    // A folder path is stored from several sources; outside the recordings
    // folder, only a folder that already holds this meeting's metadata.json is written.
    if (!in_root) {
      // Outside the root a missing file fails this test too, so no metadata.json is created there.
      bool ours = false;
      if (parsed && parsed->is_object()) {
        auto id = parsed->find("meeting_id");
        ours = id != parsed->end() && id->is_string() && id->get<std::string>() == meeting_id;
      }
      if (!ours)
        return Error::failed("Meeting " + meeting_id +
                             " has a folder outside the recordings folder that holds no metadata.json of this meeting");
    }
    if (!current) {
      object = detail::json{{"version", "1.0"}, {"meeting_id", meeting_id}};
    } else {
      // `parsed` holds a value here: inside the root a parse failure has already returned, and
      // outside it `ours` required a parsed object. Moving the whole object keeps the keys that
      // are not labels.
      if (!parsed->is_object()) return Error::failed("metadata.json root is not an object");
      object = std::move(*parsed);
    }
    set_or_remove_label(object, "host_label", host_label);
    set_or_remove_label(object, "guest_label", guest_label);
    return std::optional<std::string>(detail::pretty_sorted(object));
  };
  audio::persistence::MetadataWriteOptions where;
  const fs::path root = db.recordings_root();
  // Compares the paths as spelled, whereas `in_root` compares them with links resolved;
  // `confine_to` is set when both agree.
  auto rel = folder->lexically_normal().lexically_relative(root.lexically_normal());
  // Below the root as written: no link between the root and the folder either.
  if (in_root && !rel.empty() && *rel.begin() != ".." && rel != ".") where.confine_to = root;
  auto written = audio::persistence::edit_metadata_file(*folder, edit, where);
  if (!written) {
    const Error& e = written.error();
    // rfind(prefix, 0) == 0 is a starts-with test. The error kind depends on the writer's messages
    // starting with "read " or "write ", so those prefixes must stay in step. The callback's own
    // errors start with neither and pass through unchanged.
    if (e.message.rfind("read ", 0) == 0) return Error::io("Failed to read metadata.json: " + e.message);
    if (e.message.rfind("write ", 0) == 0) return Error::io("Failed to write metadata.json: " + e.message);
    return e;
  }
  CV_INFO(kTarget, "Saved per-meeting speaker labels for meeting={} (host={}, guest={})", meeting_id,
          format_optional_display(host_label), format_optional_display(guest_label));
  return {};
}

}  // namespace corvane::config
