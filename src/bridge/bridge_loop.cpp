#include "bridge/bridge_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "bridge/kept_login.h"
#include "store/login_copies.h"
#include "sys/fs.h"
#include "version.h"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> string_at(const Json& value, const char* pointer) {
  const Json::json_pointer ptr(pointer);
  if (!value.is_object() || !value.contains(ptr))
    return std::nullopt;
  const Json& found = value.at(ptr);
  return found.is_string() ? std::optional<std::string>(found.get<std::string>()) : std::nullopt;
}

// What the bridge asks the back end to learn which login it holds.
Json auth_status_query() {
  return Json{{"includeToken", true}, {"refreshToken", false}};
}

Json null_or(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

constexpr char kLogoutRefused[] = "未退出登录：无法先保护切号器保存的该账号登录，退出会使它失效";
// A refresh waits up to 20 s for the login's lock and its app-server answers within about 40 s.
constexpr auto kRefreshWait = std::chrono::seconds(90);

}  // namespace

BridgeLoop::BridgeLoop(BridgeSetup setup, BridgePeers& peers)
    : setup_(std::move(setup)),
      peers_(peers),
      requests_(setup_.own_request_timeout, fmt::format("{}{}:", kOwnIdPrefix, setup_.bridge_pid)) {
}

// The bridge ends; operations still in flight are told so and run to their end at once.
void BridgeLoop::end(Result<End> how) {
  if (!ending_)
    ending_ = std::move(how);
  operations_.end();
}

// Whether the bridge is ending, an operation's failure included.
bool BridgeLoop::ended() {
  if (auto failed = operations_.take_failure(); failed && !ending_)
    end(std::move(*failed));
  return ending_.has_value();
}

// ---- The loop

Result<BridgeLoop::End> BridgeLoop::run() {
  while (!ended()) {
    // A finite wait: some thread libraries overflow on an unbounded deadline and return at once.
    const auto deadline = std::min(Clock::now() + std::chrono::hours(1),
                                   operations_.next_deadline().value_or(Clock::time_point::max()));
    BridgeEvent event;
    const auto got = peers_.next_event(deadline, event);
    if (got == Receive::timeout) {
      operations_.expire(Clock::now());
    } else if (got == Receive::closed) {
      // Every sender gone without a word: treat it as Desktop leaving.
      end(End::desktop_closed);
    } else {
      take(std::move(event));
    }
    settle();
  }
  return std::move(*ending_);
}

void BridgeLoop::take(BridgeEvent event) {
  if (held_back(event, operations_.in_flight()))
    held_.push_back({std::move(event)});
  else
    route(std::move(event));
}

void BridgeLoop::route(BridgeEvent event) {
  if (event.kind == BridgeEvent::Kind::backend && requests_.answers_ours(event.head)) {
    // Unless we gave up on it (its time ran out): nobody waits for the answer any more.
    if (requests_.take_answer(event.head))
      operations_.wake(event);
    return;
  }
  if (operations_.wake(event))
    return;
  if (auto dispatched = dispatch(event); !dispatched)
    end(std::move(dispatched).error());
}

Status BridgeLoop::dispatch(BridgeEvent& event) {
  switch (event.kind) {
    case BridgeEvent::Kind::desktop:
      return on_desktop(event);
    case BridgeEvent::Kind::backend:
      return on_backend(event);
    case BridgeEvent::Kind::control:
      return on_control(event);
    case BridgeEvent::Kind::desktop_closed:
      end(End::desktop_closed);
      return {};
    case BridgeEvent::Kind::backend_closed:
      end(End::backend_closed);
      return {};
    case BridgeEvent::Kind::stream_failed:
      return Error(event.line);
    case BridgeEvent::Kind::refreshed:
      // The result of a refresh given up on (its wait ran out): its work is done, its files
      // written; nobody waits for the tokens any more.
      return {};
    case BridgeEvent::Kind::figures:
      for (auto& figures : event.figures)
        figures_[figures.id] = std::move(figures);
      return {};
  }
  return {};
}

// After every event: a queued switch starts once no turn runs and nothing else is in flight;
// turns held for it are decided once it is; then held events go on, in order, as far as the rule
// lets them.
void BridgeLoop::settle() {
  while (!ended()) {
    const auto in_flight = operations_.in_flight();
    if (ready_ && active_threads_.empty() && pending_ && !in_flight.reply && !in_flight.refresh) {
      const std::string account = std::exchange(pending_, std::nullopt).value();
      operations_.start(apply_pending(account, std::exchange(auto_pending_, std::nullopt)));
      continue;
    }
    if (!pending_ && !choosing_ && !applying_) {
      for (auto held = held_.begin(); held != held_.end();) {
        if (!held->for_switch) {
          ++held;
        } else if (last_error_) {
          const Json id = held->event.head.id;
          held = held_.erase(held);
          if (auto refused =
                  desktop_error(id, fmt::format("排队换号失败，本轮未发送：{}", *last_error_));
              !refused) {
            end(std::move(refused).error());
            return;
          }
        } else {
          held++->for_switch = false;
        }
      }
    }
    const auto next = std::find_if(held_.begin(), held_.end(), [&](const Held& held) {
      return !held.for_switch && !held_back(held.event, operations_.in_flight());
    });
    if (next == held_.end())
      return;
    BridgeEvent event = std::move(next->event);
    held_.erase(next);
    route(std::move(event));
  }
}

// ---- Desktop's side

Status BridgeLoop::desktop_error(const Json& id, std::string_view message) {
  OrderedJson reply;
  reply["id"] = id;
  reply["error"] = {{"code", -32000}, {"message", message}};
  return peers_.to_desktop(dump_compact(reply));
}

Status BridgeLoop::on_desktop(BridgeEvent& event) {
  const auto& method = event.head.method;
  if (method == "initialize") {
    Json& message = event.message;
    initialize_id_ = event.head.id;
    if (!message.contains("params") || !message["params"].is_object())
      return Error("初始化参数无效");
    Json& params = message["params"];
    if (!params.contains("capabilities"))
      params["capabilities"] = Json::object();
    if (!params["capabilities"].is_object())
      return Error("初始化能力参数无效");
    params["capabilities"]["experimentalApi"] = true;
    event.line = dump_compact(message);
  } else if (method == "account/logout") {
    operations_.start(log_out_desktop(std::move(event)));
    return {};
  } else if (method == "account/login/start") {
    selected_account_.reset();
    last_access_token_.reset();
    pending_.reset();
    auto_pending_.reset();
  } else if (method == "turn/start") {
    // A switch waiting, or an automatic one being chosen: the turn goes out on the new account.
    if (pending_ || choosing_) {
      if (static_cast<std::size_t>(std::ranges::count_if(held_, &Held::for_switch)) >=
          kMaxHeldTurns)
        return desktop_error(event.head.id, "等待换号的请求过多，请稍后重试");
      held_.push_back({std::move(event), true});
      return {};
    }
    if (selected_account_) {
      operations_.start(start_turn(std::move(event)));
      return {};
    }
  }
  return peers_.to_backend(std::move(event.line));
}

Task<Status> BridgeLoop::start_turn(BridgeEvent event) {
  auto tokens = co_await fresh_tokens(*selected_account_, false);
  if (!tokens) {
    co_return desktop_error(event.head.id,
                            fmt::format("当前账号需要重新登录：{}", tokens.error().to_string()));
  }
  if (active_threads_.empty() && (*tokens)["accessToken"] != null_or(last_access_token_)) {
    auto handed = co_await hand_over(*tokens);
    if (!handed) {
      co_return desktop_error(event.head.id,
                              fmt::format("更新当前账号凭据失败：{}", handed.error().to_string()));
    }
  }
  co_return peers_.to_backend(std::move(event.line));
}

Task<Status> BridgeLoop::log_out_desktop(BridgeEvent event) {
  auto protected_login = co_await protect_kept_login();
  if (!protected_login) {
    co_return desktop_error(
        event.head.id, fmt::format("{}：{}", kLogoutRefused, protected_login.error().to_string()));
  }
  selected_account_.reset();
  last_access_token_.reset();
  pending_.reset();
  auto_pending_.reset();
  co_return peers_.to_backend(std::move(event.line));
}

// ---- The back end's side

Status BridgeLoop::on_backend(BridgeEvent& event) {
  const Json& message = event.message;
  const auto& method = event.head.method;
  if (!method) {
    if (initialize_id_ && !event.head.id.is_null() && event.head.id == *initialize_id_) {
      ready_ = event.head.has_result && !event.head.has_error;
      initialize_id_.reset();
    }
  } else if (*method == "account/updated") {
    if (string_at(message, "/params/authMode") != "chatgptAuthTokens") {
      selected_account_.reset();
      last_access_token_.reset();
    }
  } else if (*method == "turn/started" || *method == "turn/completed" ||
             *method == "thread/closed") {
    if (const auto thread = string_at(message, "/params/threadId")) {
      if (*method == "turn/started")
        active_threads_.insert(*thread);
      else
        active_threads_.erase(*thread);
    }
  } else if (*method == "account/chatgptAuthTokens/refresh") {
    operations_.start(answer_refresh(message));
    return {};
  } else if (*method == "account/rateLimits/updated") {
    note_rate_limits(message.value("params", Json()));
  } else if (*method == "error" && is_usage_limit_error(message.value("params", Json()))) {
    note_exhausted();
    consider_auto_switch(kAutoReasonLimit);
  }
  return peers_.to_desktop(std::move(event.line));
}

Task<Status> BridgeLoop::answer_refresh(Json request) {
  const auto previous = string_at(request, "/params/previousAccountId");
  Result<Json> tokens = Error("没有已选择的外部账号");
  if (selected_account_ && previous && *previous != *selected_account_)
    tokens = Error("认证刷新账号不匹配");
  else if (selected_account_)
    tokens = co_await fresh_tokens(*selected_account_, true);
  OrderedJson reply;
  reply["id"] = request.contains("id") ? request["id"] : Json(nullptr);
  if (tokens) {
    last_access_token_ = (*tokens)["accessToken"].get<std::string>();
    reply["result"] = *tokens;
  } else {
    // The back end gets no detail: it only needs to know that this login cannot go on.
    reply["error"] = {{"code", -32000},
                      {"message", "当前账号凭据刷新失败，请重新登录；未自动换成其他账号"}};
  }
  (void)peers_.to_backend(dump_compact(reply));
  co_return Status{};
}

// ---- Control requests

Json BridgeLoop::status() const {
  auto index = load_index(setup_.paths.data_home);
  return Json{{"ready", ready_},
              {"protocol", 1},
              {"proxyPid", setup_.bridge_pid},
              {"backendPid", setup_.backend_pid},
              {"build", setup_.build},
              {"version", std::string(kVersion)},
              {"activeTurns", active_threads_.size()},
              {"pending", null_or(pending_)},
              {"applying", null_or(applying())},
              {"lastError", null_or(last_error_)},
              {"active", index ? null_or(index->active) : Json(nullptr)},
              {"autoSwitch", auto_switch_status()},
              {"usage", reported_usage_json(usage_)}};
}

std::optional<std::string> BridgeLoop::applying() const {
  if (applying_)
    return applying_;
  // A switch request held while we wait for the back end is as good as being applied: a
  // switcher that asks must not take its absence for the outcome.
  for (const auto& held : held_) {
    if (held.event.kind == BridgeEvent::Kind::control && held.event.request.method == "switch")
      return held.event.request.account.value_or("");
  }
  return std::nullopt;
}

Status BridgeLoop::on_control(BridgeEvent& event) {
  std::string reply;
  const auto& method = event.request.method;
  if (method == "switch") {
    operations_.start(switch_on_request(std::move(event)));
    return {};
  }
  if (method == "status") {
    reply = control_reply_ok(status());
  } else if (method == "cancel") {
    pending_.reset();
    auto_pending_.reset();
    reply = control_reply_ok(Json{{"state", "cancelled"}});
  } else {
    reply = control_reply_error("未知的本地操作");
  }
  if (event.reply)
    event.reply(reply);
  return {};
}

Task<Status> BridgeLoop::switch_on_request(BridgeEvent event) {
  const std::string account = event.request.account.value_or("");
  Result<std::string> state = std::string("applied");
  if (!ready_) {
    state = Error("Desktop 后台尚未完成初始化，账号未改动");
  } else if (auto plan = prepare_switch(setup_.paths, account); !plan) {
    state = std::move(plan).error();
  } else if (pending_) {
    state = Error("已有换号请求正在等待当前轮完成，请等待或先取消");
  } else {
    last_error_.reset();
    if (!active_threads_.empty()) {
      pending_ = account;
      state = std::string("queued");
    } else if (auto applied = co_await apply_switch(account); !applied) {
      last_error_ = applied.error().to_string();
      state = std::move(applied).error();
    }
  }
  if (event.reply) {
    event.reply(state ? control_reply_ok(Json{{"state", *state}})
                      : control_reply_error(state.error().to_string()));
  }
  co_return Status{};
}

Task<Status> BridgeLoop::apply_pending(std::string account,
                                       std::optional<AutoSwitchRecord> automatic) {
  auto applied = co_await apply_switch(account);
  if (!applied) {
    last_error_ = automatic ? fmt::format("自动切换失败（{}）：{}", automatic->reason,
                                          applied.error().to_string())
                            : applied.error().to_string();
  } else if (automatic) {
    // Only a switch that went through is news, and only it starts the calm.
    automatic->at = setup_.now();
    auto_last_ = std::move(automatic);
    auto_calm_until_ = auto_last_->at + kAutoSwitchCalm;
  }
  co_return Status{};
}

// ---- Automatic switching

void BridgeLoop::note_rate_limits(const Json& params) {
  const auto usage = notified_usage(params);
  auto index = load_index(setup_.paths.data_home);
  if (!usage || !index || !index->active)
    return;
  const auto now = setup_.now();
  usage_ = ReportedUsage{*index->active, *usage, now};
  // Kept with the others' too: once we have moved away, this account is known to be low.
  figures_[*index->active] = AccountFigures{*index->active, *usage, now};
  const auto setting = load_auto_switch(setup_.paths.data_home);
  if (setting.enabled && is_low(*usage, setting.below))
    consider_auto_switch(kAutoReasonLow);
}

// A refused turn outranks the figures, so that two refused accounts never take turns at failing.
void BridgeLoop::note_exhausted() {
  auto index = load_index(setup_.paths.data_home);
  if (!index || !index->active)
    return;
  const bool known = usage_ && usage_->account == *index->active;
  exhausted_until_[*index->active] =
      exhausted_until(known ? std::optional(usage_->figures) : std::nullopt, setup_.now());
}

bool BridgeLoop::exhausted(const std::string& account, std::int64_t now) const {
  const auto until = exhausted_until_.find(account);
  return until != exhausted_until_.end() && now < until->second;
}

void BridgeLoop::consider_auto_switch(const char* reason) {
  // The setting is read each time, so that a change counts without a restart.
  if (!load_auto_switch(setup_.paths.data_home).enabled || !ready_ || pending_ || applying_ ||
      switching_ || choosing_) {
    return;
  }
  const bool limit = std::string_view(reason) == kAutoReasonLimit;
  if (!limit && setup_.now() < auto_calm_until_)
    return;
  auto index = load_index(setup_.paths.data_home);
  if (!index || !index->active)
    return;
  choosing_ = reason;
  // An earlier switch's failure is not this choice's: held turns must not be refused with it.
  last_error_.reset();
  std::vector<std::string> unknown;
  const auto now = setup_.now();
  for (const auto& record : index->accounts) {
    const auto known = figures_.find(record.id);
    if (record.id != *index->active && !exhausted(record.id, now) &&
        (known == figures_.end() || now - known->second.at > kFiguresFreshFor)) {
      unknown.push_back(record.id);
    }
  }
  operations_.start(choose_auto_target(std::move(unknown)));
}

Task<Status> BridgeLoop::choose_auto_target(std::vector<std::string> unknown) {
  if (!unknown.empty() && setup_.query_usage) {
    // Reading usage takes a private app-server per account: beside the loop.
    setup_.run_aside([unknown, query = setup_.query_usage, clock = setup_.now, post = setup_.post] {
      BridgeEvent done;
      done.kind = BridgeEvent::Kind::figures;
      done.figures = read_figures(unknown, query, clock);
      post(std::move(done));
    });
    auto figures = operations_.wait_for(Operations::For::figures, "", Clock::time_point::max(),
                                        Error(""), Error(""));
    auto read = co_await figures;
    if (!read) {
      choosing_.reset();
      co_return Status{};
    }
    for (auto& figures : read->figures)
      figures_[figures.id] = std::move(figures);
  }
  choose_auto_target_now();
  co_return Status{};
}

void BridgeLoop::choose_auto_target_now() {
  if (!choosing_)
    return;
  const std::string reason = *std::exchange(choosing_, std::nullopt);
  const auto setting = load_auto_switch(setup_.paths.data_home);
  auto index = load_index(setup_.paths.data_home);
  if (!setting.enabled || !index || !index->active || pending_)
    return;
  const auto now = setup_.now();
  std::vector<AccountFigures> in_order;
  for (const auto& record : index->accounts) {
    if (const auto known = figures_.find(record.id);
        known != figures_.end() && !exhausted(record.id, now)) {
      in_order.push_back(known->second);
    }
  }
  const auto target = varnel::choose_auto_target(in_order, *index->active, setting.below, now);
  if (!target) {
    auto_last_ = AutoSwitchRecord{*index->active, std::nullopt, kAutoReasonNoneLeft, now};
    return;
  }
  // Queued like a switch asked for by hand: applied once no turn runs, new turns held till then.
  auto_pending_ = AutoSwitchRecord{*index->active, *target, reason, now};
  pending_ = *target;
}

Json BridgeLoop::auto_switch_status() const {
  const auto setting = load_auto_switch(setup_.paths.data_home);
  return Json{{"enabled", setting.enabled},
              {"below", setting.below},
              {"last", auto_switch_record_json(auto_last_)}};
}

// ---- Our own requests to the back end

Task<Result<Json>> BridgeLoop::own_request(std::string method, Json params) {
  const auto request = requests_.open(method, std::move(params));
  if (auto sent = peers_.to_backend(request.line); !sent) {
    requests_.give_up(request.id);
    co_return Error("认证更新期间后台退出", std::move(sent).error());
  }
  auto answer =
      operations_.wait_for(Operations::For::reply, request.id.get<std::string>(), request.deadline,
                           Error("等待后台认证更新超时，请检查无感状态；不会自动重启窗口"),
                           Error("认证更新期间后台退出"));
  auto response = co_await answer;
  if (!response)
    requests_.give_up(request.id);
  if (!response)
    co_return std::move(response).error();
  const Json& message = response->message;
  if (message.contains("error")) {
    co_return Error(fmt::format("后台拒绝认证更新（{}）；请检查账号是否有效及版本是否兼容",
                                dump_compact(message["error"])));
  }
  co_return message.contains("result") ? message["result"] : Json(nullptr);
}

// ---- Tokens and the switch

Task<Result<Json>> BridgeLoop::fresh_tokens(std::string account, bool force_refresh) {
  // Reading needs no lock (every copy is replaced in one step), so the common case of a token
  // that is still good never waits for anyone.
  auto saved = saved_login(setup_.paths, account);
  if (!saved)
    co_return std::move(saved).error();
  if (!force_refresh && usable_as_is(setup_.paths, account, *saved, setup_.now()))
    co_return tokens_object(*saved);
  auto refreshed = co_await refresh(account, force_refresh);
  if (!refreshed)
    co_return std::move(refreshed).error();
  if (!switching_ && selected_account_ == account) {
    auto current = read_active_credential(setup_.paths.codex_home);
    if (!current)
      co_return std::move(current).error();
    if (current->identity.account_id != account)
      co_return Error("当前登录已在外部改变，停止刷新");
  }
  co_return tokens_object(*refreshed);
}

// The refresh runs beside the loop, which keeps relaying meanwhile; the refreshed saved file.
Task<Result<std::string>> BridgeLoop::refresh(std::string account, bool force_refresh) {
  setup_.run_aside(
      [paths = setup_.paths, account, force_refresh, now = setup_.now(), setup = setup_] {
        BridgeEvent done;
        done.kind = BridgeEvent::Kind::refreshed;
        done.account = account;
        if (auto refreshed =
                refresh_login(paths, account, force_refresh, now, setup.refresh, setup.replace))
          done.line = std::move(*refreshed);
        else
          done.failure = std::move(refreshed).error();
        setup.post(std::move(done));
      });
  auto done = co_await operations_.wait_for(
      Operations::For::refreshed, account, Clock::now() + kRefreshWait,
      Error(kRefreshFailed, Error("刷新超时")), Error(kRefreshFailed));
  if (!done)
    co_return std::move(done).error();
  if (done->failure)
    co_return std::move(*done->failure);
  co_return std::move(done->line);
}

Task<Status> BridgeLoop::hand_over(Json tokens) {
  if (!tokens.is_object())
    co_return Error("凭据格式无效");
  const auto account = string_at(tokens, "/chatgptAccountId");
  if (!account)
    co_return Error("后台账号参数无效");
  selected_account_ = *account;

  Json params = tokens;
  params["type"] = "chatgptAuthTokens";
  auto login = co_await own_request("account/login/start", std::move(params));
  if (!login)
    co_return std::move(login).error();
  auto status = co_await own_request("getAuthStatus", auth_status_query());
  if (!status)
    co_return std::move(status).error();

  const auto expected = string_at(tokens, "/accessToken");
  const auto reported = string_at(*status, "/authToken");
  std::optional<std::string> saved_token;
  if (auto saved = sys::read_file(saved_credential_path(setup_.paths.data_home, *account)))
    saved_token = credential_access_token(*saved);
  const bool token_matches = reported && (reported == expected || reported == saved_token);
  if (!token_matches || account_id_from_access_token(*reported) != *account ||
      string_at(*status, "/authMethod") != "chatgptAuthTokens") {
    co_return Error("后台账号校验失败，拒绝报告切换成功");
  }
  last_access_token_ = *reported;
  co_return Status{};
}

Task<Status> BridgeLoop::apply_switch(std::string account) {
  applying_ = account;
  Status applied = co_await apply_switch_now(account);
  applying_.reset();
  co_return applied;
}

Task<Status> BridgeLoop::apply_switch_now(std::string account) {
  auto target_tokens = co_await fresh_tokens(account, false);
  if (!target_tokens)
    co_return std::move(target_tokens).error();
  auto plan = prepare_switch(setup_.paths, account);
  if (!plan)
    co_return std::move(plan).error();
  // The way back: the previous account's tokens as the back end holds them, or, when the back
  // end holds no login (Codex logged out, or a login Codex wrote but did not take), logging the
  // back end out again.
  std::optional<std::string> previous;
  std::optional<Json> rollback;
  if (plan->current_credential) {
    auto status = co_await own_request("getAuthStatus", auth_status_query());
    if (!status)
      co_return std::move(status).error();
    // Only a back end that says it has no login method holds none.
    const auto backend_token = string_at(*status, "/authToken");
    const Json* method = json_member(*status, "authMethod");
    const bool backend_logged_out = !backend_token && method && method->is_null();
    if (!backend_token && !backend_logged_out)
      co_return Error("后台没有可切换的 ChatGPT 登录");
    if (!backend_logged_out) {
      auto current = parse_credential(*plan->current_credential);
      auto tokens = tokens_object(*plan->current_credential);
      if (!current || !tokens ||
          account_id_from_access_token(*backend_token) != current->account_id) {
        co_return Error("后台账号与磁盘凭据不一致，账号未改动；请先在切号器登记当前登录");
      }
      (*tokens)["accessToken"] = *backend_token;
      previous = current->account_id;
      rollback = std::move(*tokens);
    }
  }

  switching_ = true;
  Status done = co_await hand_over(*target_tokens);
  if (done)
    done = commit_switch(setup_.paths, account, *plan, setup_.replace, setup_.now());
  switching_ = false;
  if (done)
    co_return Status{};

  // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
  Status restored;
  if (rollback)
    restored = co_await hand_over(*rollback);
  else
    restored = co_await log_out_backend();
  // Like the commit, the way back keeps the previous account's saved copy as new as Codex's
  // (the back end may have refreshed Codex's copy itself). Best effort: a busy lock means
  // another holder, and every holder brings the copies together before it uses them.
  if (previous) {
    if (auto lock = LoginLock::acquire(setup_.paths.data_home, {*previous}, kSwitchLoginWait))
      (void)sync_login_copies(setup_.paths, *previous, setup_.replace);
  }
  if (!restored) {
    co_return Error("切换失败，恢复后台账号也失败；请检查当前登录状态",
                    Error(done.error().to_string(), std::move(restored).error()));
  }
  // The back end now runs on the previous account's tokens as handed over by us, whatever mode
  // it was in before, so that account stays selected: its refresh requests must still be served.
  co_return done;
}

// Codex revokes the refresh token of a file login when it logs out, and a saved copy of that
// login holds the same token. So before Desktop's logout reaches a back end that runs on the Codex
// home's login of a registered account, the back end is moved onto that account's current
// tokens, handed over without a refresh token: it then logs out, removes auth.json and revokes
// nothing. A back end already on handed-over tokens, and a login we do not keep, are left alone.
Task<Status> BridgeLoop::protect_kept_login() {
  if (selected_account_)
    co_return Status{};
  auto current = read_current_login(setup_.paths.codex_home);
  auto index = load_index(setup_.paths.data_home);
  if (!current || !*current || !index || !find_account(*index, (*current)->identity.account_id))
    co_return Status{};
  const std::string account = (*current)->identity.account_id;
  auto tokens = co_await fresh_tokens(account, false);
  if (!tokens) {
    // The logout needs no working token, only one without its refresh token: the saved access
    // token as it is will do.
    auto saved = saved_login(setup_.paths, account);
    if (!saved)
      co_return std::move(saved).error();
    tokens = tokens_object(*saved);
    if (!tokens)
      co_return std::move(tokens).error();
  }
  auto handed = co_await hand_over(*tokens);
  // Not protected: the next logout must try again rather than take the login for handed over.
  if (!handed)
    selected_account_.reset();
  co_return handed;
}

Task<Status> BridgeLoop::log_out_backend() {
  selected_account_.reset();
  last_access_token_.reset();
  auto out = co_await own_request("account/logout", Json(nullptr));
  if (!out)
    co_return std::move(out).error();
  co_return Status{};
}

}  // namespace varnel
