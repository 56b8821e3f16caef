// The model provider of a CLI account: its configuration in the tool's settings.json, saving and
// probing it, and the account's saved models.
#include "engine/cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "engine/cli/imp_linux.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/json_record.h"
#include "engine/common/text.h"
#include "engine/platform.h"
#include "engine/settings_file.h"

namespace engine::cli {

namespace stdfs = std::filesystem;
using json::Json;
using json::SortedJson;

namespace {

// A member that is a non-empty JSON string.
template <class J>
std::optional<std::string> non_empty_text(const J& object, std::string_view key) {
  auto value = json::string_member(object, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A member that is a JSON string, trimmed; none when it is blank.
template <class J>
std::optional<std::string> trimmed_text(const J& object, std::string_view key) {
  auto value = json::string_member(object, key);
  if (!value) return std::nullopt;
  std::string trimmed = text::trimmed(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// ---- Model-provider configuration ----

namespace {

constexpr auto k_provider_config_fields = json::fields(
    "struct ProviderConfig", json::field("auth_mode", &ProviderConfig::auth_mode),
    json::field("base_url", &ProviderConfig::base_url), json::field("api_key", &ProviderConfig::api_key),
    json::field("model", &ProviderConfig::model), json::field("small_fast_model", &ProviderConfig::small_fast_model),
    json::field("bridge", &ProviderConfig::bridge, json::Missing::Default),
    json::field("bridge_port", &ProviderConfig::bridge_port));

constexpr auto k_bridge_state_fields =
    json::fields("struct BridgeState", json::field("enabled", &BridgeState::enabled),
                 json::field("upstream", &BridgeState::upstream), json::field("port", &BridgeState::port));

}  // namespace

Json to_json(const ProviderConfig& c) { return json::write_record(c, k_provider_config_fields); }

Result<ProviderConfig> read_provider_config(const Json& value, std::optional<std::string> duplicate) {
  ProviderConfig c = TRY(json::read_record(value, k_provider_config_fields, std::move(duplicate)));
  if (c.auth_mode != "api_key") c.auth_mode = "oauth";
  return c;
}

namespace {

Result<BridgeState> read_bridge_state(std::string_view text) {
  auto doc = TRY(json::parse_document(text));
  return json::read_record(doc.value, k_bridge_state_fields, doc.duplicate_in(""));
}

bool holds_provider_key(const SortedJson& document) {
  if (!document.is_object()) return false;
  auto env = document.find("env");
  return env != document.end() && env->is_object() &&
         (env->contains("ANTHROPIC_AUTH_TOKEN") || env->contains("ANTHROPIC_API_KEY"));
}

}  // namespace

BridgeState load_bridge_state(const stdfs::path& account_dir) {
  auto text = fs::read_utf8(account_dir / "lumivara-bridge.json");
  if (!text) return {};
  return read_bridge_state(*text).value_or(BridgeState{});
}

ProviderConfig load_provider_config(const stdfs::path& account_dir) {
  // Every write of the file replaces it whole, so this read needs no turn of its own; and it
  // writes nothing, for the file is the tool's.
  stdfs::path settings = account_dir / "settings.json";
  SortedJson doc = SortedJson::object();
  if (auto text = fs::read_utf8(settings))
    if (auto parsed = json::parse_for_edit(*text)) doc = std::move(*parsed);
  SortedJson env = SortedJson::object();
  if (doc.is_object() && doc.contains("env")) env = doc["env"];

  ProviderConfig c;
  c.api_key = non_empty_text(env, "ANTHROPIC_AUTH_TOKEN");
  if (!c.api_key) c.api_key = non_empty_text(env, "ANTHROPIC_API_KEY");
  BridgeState bridge = load_bridge_state(account_dir);
  c.base_url = bridge.enabled && bridge.upstream ? bridge.upstream : non_empty_text(env, "ANTHROPIC_BASE_URL");
  c.auth_mode = c.api_key ? "api_key" : "oauth";
  // The model the tool uses: its environment's ranks above the top-level setting.
  c.model = trimmed_text(env, "ANTHROPIC_MODEL");
  if (!c.model) c.model = trimmed_text(doc, "model");
  c.small_fast_model = non_empty_text(env, "ANTHROPIC_SMALL_FAST_MODEL");
  c.bridge = bridge.enabled;
  c.bridge_port = bridge.port;
  return c;
}

Status write_settings_json(const stdfs::path& path, const SortedJson& document) {
  // Replaced whole, so a crash leaves the old file or the new one, never a torn one; a file that
  // holds a provider key is private.
  std::optional<unsigned> mode;
  if (holds_provider_key(document)) mode = 0600;
  return platform::replace_file(path, json::pretty(document), mode);
}

// ---- Saved models ----

namespace {

constexpr auto k_provider_model_fields = json::fields(
    "struct ProviderModel", json::field("id", &ProviderModel::id), json::field("label", &ProviderModel::label));

}  // namespace

Json to_json(const ProviderModel& model) { return json::write_record(model, k_provider_model_fields); }

namespace {

using StoredModels = settings_file::KeyedLists<ProviderModel>;

Result<ProviderModel> read_provider_model(const Json& value, std::optional<std::string> duplicate) {
  return json::read_record(value, k_provider_model_fields, std::move(duplicate));
}

Result<StoredModels> read_models(const settings_file::Source& source) {
  return settings_file::read_keyed_lists<ProviderModel>(source, read_provider_model);
}

Json write_models(const StoredModels& stored) {
  return settings_file::write_keyed_lists<ProviderModel>(stored, [](const ProviderModel& model) { return to_json(model); });
}

// The file sits beside the accounts' sign-ins, so the folder it makes is this user's alone.
settings_file::SettingsFile<StoredModels> models_at(const stdfs::path& path) {
  return {path, read_models, write_models, settings_file::Folder::Private};
}

settings_file::SettingsFile<StoredModels> saved_models() { return models_at(imp_linux::config_root() / "models.json"); }

// The account's saved models that read; an account without any starts with none.
std::vector<ProviderModel>& models_of(StoredModels& stored, const std::string& slug) {
  return stored.lists[slug].entries;
}

// A label trimmed; none when blank.
std::optional<std::string> clean_label(const std::optional<std::string>& label) {
  if (!label || text::is_blank(*label)) return std::nullopt;
  return text::trimmed(*label);
}

auto with_id(std::string_view id) {
  return [id](const ProviderModel& model) { return model.id == id; };
}

// Changes the saved models for the account `name`. A refusal of the change itself is returned as
// it stands; a failure of the file is told as the refusal to save that account's models.
template <class Change>
Status change_models_of(std::string_view name, Change change, settings_file::Whose whose = settings_file::Whose::User) {
  using Outcome = std::invoke_result_t<Change&, StoredModels&>;
  Status refused;
  auto changed = [&](StoredModels& stored) -> bool {
    if constexpr (std::is_void_v<Outcome>) {
      change(stored);
      return true;
    } else if constexpr (std::is_same_v<Outcome, bool>) {
      return change(stored);
    } else {
      refused = change(stored);
      return refused.has_value();
    }
  };
  Status saved = saved_models().change(changed, whose);
  TRY(std::move(refused));
  return could_not(fmt("save the models of {}", text::bounded(name)), std::move(saved));
}

}  // namespace

ModelLists load_models_at(const stdfs::path& path) {
  ModelLists lists;
  for (auto& [slug, list] : models_at(path).load().lists) lists.emplace(slug, std::move(list.entries));
  return lists;
}

Status save_models_at(const stdfs::path& path, const ModelLists& lists) {
  StoredModels stored;
  for (const auto& [slug, models] : lists) stored.lists[slug].entries = models;
  return models_at(path).save(stored);
}

Status forget_saved_models(const std::string& slug) {
  // A purge forgets them, which a file that does not read must not fail.
  auto forget = [&](StoredModels& stored) { return stored.forget(slug); };
  return saved_models().change(forget, settings_file::Whose::SideEffect);
}

Result<std::vector<ProviderModel>> list_provider_models(std::string_view name) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  // Read before the file's turn is taken: moving a legacy key waits for the accounts' turn, which
  // is always taken before the turn at a settings file, never after it.
  ProviderConfig config = load_provider_config(imp_linux::account_dir(slug));
  std::vector<ProviderModel> models;
  auto seed = [&](StoredModels& stored) {
    std::vector<ProviderModel>& saved = models_of(stored, slug);
    const bool missing = config.model && std::none_of(saved.begin(), saved.end(), with_id(*config.model));
    if (missing) saved.push_back({*config.model, std::nullopt});
    models = saved;
    return missing;
  };
  // Seeding the list is the listing's own step, which a file that does not read must not fail.
  TRY(change_models_of(name, seed, settings_file::Whose::SideEffect));
  return models;
}

Status add_provider_model(std::string_view name, std::string_view id, std::optional<std::string> label) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  std::string model_id = text::trimmed(id);
  if (model_id.empty()) return fail("Model id cannot be empty.");
  return change_models_of(name, [&](StoredModels& stored) -> Status {
    std::vector<ProviderModel>& models = models_of(stored, slug);
    auto same = std::find_if(models.begin(), models.end(), with_id(model_id));
    if (same != models.end()) {
      same->label = clean_label(label);
    } else if (models.size() >= k_max_saved_models) {
      return fail(fmt("This account already has {} saved models \u2014 remove one first.", k_max_saved_models));
    } else {
      models.push_back({model_id, clean_label(label)});
    }
    return {};
  });
}

Status update_provider_model(std::string_view name, std::string_view old_id, std::string_view new_id,
                             std::optional<std::string> label) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  std::string model_id = text::trimmed(new_id);
  if (model_id.empty()) return fail("Model id cannot be empty.");
  return change_models_of(name, [&](StoredModels& stored) -> Status {
    std::vector<ProviderModel>& models = models_of(stored, slug);
    if (model_id != old_id && std::any_of(models.begin(), models.end(), with_id(model_id)))
      return fail(fmt("A model \"{}\" already exists for this account.", text::bounded(model_id)));
    auto old = std::find_if(models.begin(), models.end(), with_id(old_id));
    if (old != models.end()) *old = {model_id, clean_label(label)};
    else models.push_back({model_id, clean_label(label)});
    return {};
  });
}

Status remove_provider_model(std::string_view name, std::string_view id) {
  std::string slug = resolve_slug(name);
  return change_models_of(name, [&](StoredModels& stored) {
    if (auto found = stored.lists.find(slug); found != stored.lists.end()) std::erase_if(found->second.entries, with_id(id));
  });
}

Result<std::vector<ProviderModel>> refresh_provider_models_from_anthropic(std::string_view name) {
  std::vector<ProviderModel> offered = TRY(fetch_available_models(name));
  std::string slug = resolve_slug(name);
  std::vector<ProviderModel> merged;
  TRY(change_models_of(name, [&](StoredModels& stored) {
    std::vector<ProviderModel>& models = models_of(stored, slug);
    for (ProviderModel& model : offered) {
      auto saved = std::find_if(models.begin(), models.end(), with_id(model.id));
      if (saved == models.end()) models.push_back(std::move(model));
      else if (!saved->label) saved->label = std::move(model.label);
    }
    merged = models;
  }));
  return merged;
}

// ---- Provider settings: saving and probing ----

namespace {

constexpr auto k_provider_probe_fields =
    json::fields("struct ProviderProbe", json::field("protocol", &ProviderProbe::protocol),
                 json::field("bridge", &ProviderProbe::bridge), json::field("base_url", &ProviderProbe::base_url),
                 json::field("message", &ProviderProbe::message));

}  // namespace

Json to_json(const ProviderProbe& probe) { return json::write_record(probe, k_provider_probe_fields); }

namespace {

std::optional<std::string> normalize_base_url(std::string_view url) {
  auto drop_slashes = [](std::string_view& text) {
    while (text.ends_with('/')) text.remove_suffix(1);
  };
  std::string_view rest = text::trim(url);
  drop_slashes(rest);
  if (rest.empty()) return std::nullopt;
  for (std::string_view suffix : {std::string_view("/v1/chat/completions"), std::string_view("/chat/completions")}) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      break;
    }
  }
  drop_slashes(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The settings document to edit. Only a missing, empty or blank file starts a new one: a file that
// cannot be read must not be replaced by one holding the provider keys alone.
Result<SortedJson> settings_for_edit(const stdfs::path& path) {
  auto read = fs::read_if_present(path);
  if (!read) return fail(fmt("existing settings.json cannot be read: {}", read.error()));
  if (!*read) return SortedJson::object();
  const std::string& bytes = **read;
  if (!text::is_valid_utf8(bytes)) return fail("existing settings.json is not valid UTF-8");
  if (text::is_blank(json::drop_byte_order_mark(bytes))) return SortedJson::object();
  auto doc = json::parse_for_edit(bytes);
  if (!doc) return fail(fmt("existing settings.json is not valid JSON: {}", doc.error()));
  if (!doc->is_object()) return fail("settings.json root is not an object");
  return std::move(*doc);
}

// Whether a models reply is the OpenAI API's list: an object with an "object" or a "data" member.
// Parsed, not searched, so that the words in a value or an error page do not count.
bool lists_models(std::string_view body) {
  auto reply = json::parse(body);
  return reply && reply->is_object() && (reply->contains("object") || reply->contains("data"));
}

// The key set to the trimmed value, or removed when the value is absent or blank.
void set_or_remove(SortedJson& object, const char* key, const std::optional<std::string>& value) {
  if (value && !text::is_blank(*value)) object[key] = text::trimmed(*value);
  else object.erase(key);
}

}  // namespace

std::optional<std::string> upstream_of(const ProviderConfig& config) {
  return config.base_url ? normalize_base_url(*config.base_url) : std::nullopt;
}

Result<ProviderConfig> get_provider_config(std::string_view name) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  return load_provider_config(imp_linux::account_dir(slug));
}

Status set_provider_config(std::string_view name, const ProviderConfig& config) {
  HeldAccount account = TRY(hold_account(name, Evidence::Directory));
  if (config.bridge && config.auth_mode == "api_key")
    return fail("The provider bridge isn't available on Linux yet \u2014 turn Bridge off to save.");
  return save_provider_config(account, config);
}

namespace {

// Every other key the tool would send beside `ANTHROPIC_AUTH_TOKEN`, in all the places it reads one
// from: the settings' environment and key script, and the key an older version's own sign-in kept
// in `.claude.json`. It sends each of them to whatever server the account names.
constexpr const char* k_other_env_keys[] = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
constexpr const char* k_key_script = "apiKeyHelper";
constexpr const char* k_stored_key = "primaryApiKey";

// The settings document with the configuration written in.
void write_config(SortedJson& doc, const ProviderConfig& config) {
  SortedJson& env = doc["env"];
  if (!env.is_object()) env = SortedJson::object();
  if (config.auth_mode == "api_key") {
    // The key given is the only one left, or none when none is given: a key kept from before was
    // given for another provider, or for this one by the user who has just cleared it.
    set_or_remove(env, "ANTHROPIC_AUTH_TOKEN", config.api_key);
    for (const char* key : k_other_env_keys) env.erase(key);
    doc.erase(k_key_script);
    set_or_remove(env, "ANTHROPIC_BASE_URL", config.base_url);
  } else {
    env.erase("ANTHROPIC_AUTH_TOKEN");
    env.erase("ANTHROPIC_API_KEY");
    env.erase("ANTHROPIC_BASE_URL");
  }
  // The model where every version of the tool reads it first and none takes it away: a first
  // start of some versions deletes the top-level one. A top-level model of an earlier save goes.
  set_or_remove(env, "ANTHROPIC_MODEL", config.model);
  doc.erase("model");
  set_or_remove(env, "ANTHROPIC_SMALL_FAST_MODEL", config.small_fast_model);
}

}  // namespace

Status save_provider_config(const HeldAccount& account, const ProviderConfig& config) {
  const stdfs::path& account_dir = account.dir;
  stdfs::path settings = account_dir / "settings.json";
  SortedJson doc = TRY(settings_for_edit(settings));
  write_config(doc, config);
  make_private(account);
  Status saved = write_settings_json(settings, doc);
  if (saved && config.auth_mode == "api_key")
    saved = change_claude_json(account, [](SortedJson& state) { return state.erase(k_stored_key) > 0; });
  stdfs::path bridge = account_dir / "lumivara-bridge.json";
  if (saved && ::unlink(bridge.c_str()) != 0 && errno != ENOENT) saved = fail(fs::os_error(errno));
  // Named only now: the name file is read for a refusal alone.
  if (!saved) {
    return fail(
        fmt("Could not save the provider settings of {}: {}", imp_linux::display_name(account.slug), saved.error()));
  }
  return {};
}

Result<ProviderProbe> probe_provider(std::string_view base_url, const std::optional<std::string>& key) {
  auto base = normalize_base_url(base_url);
  if (!base) return fail("Enter a base URL first.");
  auto post = curl_probe(*base + "/v1/messages", key, std::string("{}"));
  // The address is the user's input: the texts quote a bounded part of it.
  const std::string shown = text::bounded(*base);
  if (!post) return fail(fmt("Could not reach {}: {}", shown, post.error()));
  auto [post_status, post_body] = std::move(*post);
  bool not_served = post_status == 0 || post_status == 404 || post_status == 405 || post_status == 501;
  if (!not_served && post_body.find("Cannot POST") == std::string::npos)
    return ProviderProbe{"anthropic", false, *base,
                         fmt("{} answers /v1/messages \u2014 Claude Code can talk to it directly.", shown)};
  auto get = curl_probe(*base + "/v1/models", key, std::nullopt);
  if (!get) return fail(fmt("Could not reach {}: {}", shown, get.error()));
  auto [get_status, get_body] = std::move(*get);
  if (get_status == 200 && lists_models(get_body))
    // Claude Code needs a bridge to talk to such an endpoint, and there is none on Linux yet.
    return ProviderProbe{"openai", false, *base,
                         fmt("{} speaks the OpenAI API \u2014 it needs a translation bridge, which isn't available "
                             "on Linux yet.",
                             shown)};
  return ProviderProbe{"unknown", false, *base,
                       fmt("Could not tell which API {} speaks (/v1/messages returned {}, /v1/models returned {}). "
                           "Set the switch yourself.",
                           shown, post_status, get_status)};
}

}  // namespace engine::cli
