#include "agent/run.h"

#include "base/text.h"
#include "wg/key.h"

namespace harbrix::agent {

namespace {

// The connection details whose change needs a new node.
struct Wire {
  std::string address, edge_key, edge_address, endpoint;
  bool operator==(const Wire&) const = default;
};

Wire wire_of(const control::AgentConfig& c) {
  return {c.agent.address, c.edge.public_key, c.edge.address, c.edge.endpoint};
}

Result<std::unique_ptr<Agent>> new_from_config(const RunConfig& cfg, const control::AgentConfig& c,
                                               const std::shared_ptr<Totals>& totals) {
  auto addr = parse_ip(c.agent.address);
  if (!addr) return fail(errorf("the panel gave an address that isn't one: %w", addr.error()));
  auto edge_addr = parse_ip(c.edge.address);
  if (!edge_addr) return fail(errorf("the panel gave an edge address that isn't one: %w", edge_addr.error()));
  auto edge_key = wg::parse_key(c.edge.public_key);
  if (!edge_key) return fail(errorf("the panel gave an edge key that isn't one: %w", edge_key.error()));
  Options o;
  o.private_key = cfg.private_key;
  o.address = *addr;
  o.edge_key = *edge_key;
  o.edge_address = *edge_addr;
  o.edge_endpoint = c.edge.endpoint;
  o.logf = cfg.logf;
  o.bind = cfg.bind;
  o.node_factory = cfg.node_factory;
  o.now = cfg.now;
  o.totals = totals;
  return Agent::create(std::move(o));
}

const control::PanelError* panel_error(const Error& e) { return e.as<control::PanelError>(); }

// How many failed services one log line names; the rest are counted.
constexpr size_t kFailuresNamed = 5;

// The failures of an apply, one per line, cut to the first few and a count of the rest.
std::string failures_text(const Error& e) {
  const std::string& all = e.message();
  size_t lines = 1, cut = std::string::npos;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\n') continue;
    if (lines == kFailuresNamed) cut = i;
    ++lines;
  }
  if (cut == std::string::npos) return all;
  return all.substr(0, cut) + format("\nand %d more (%d in all)", lines - kFailuresNamed, lines);
}

// What the last apply reported: the services served (logged when they differ; empty after a
// connection).
struct ApplyReport {
  std::string served;
};

// Applies a configuration's services to the agent, logging what could not be served (at every
// apply that reports it: the line is cut to a few names and a count) and what is served now,
// when it differs from what `last` holds.
void apply_config(Agent& agent, const control::AgentConfig& c, const LogFn& log, ApplyReport& last) {
  auto [services, conv_err] = services_from(c);
  Error apply_err = agent.apply(services);
  if (Error e = join({conv_err, apply_err})) logf(log, "some tunnels could not be served: %s", failures_text(e));
  std::string now = served_text(agent.serving());
  if (now != last.served) {
    logf(log, "now serving: %s", now);
    last.served = now;
  }
}

// Tells cfg.on_agent that no agent is current any more, before the last one is closed.
struct AgentGone {
  const RunConfig& cfg;
  ~AgentGone() {
    if (cfg.on_agent) cfg.on_agent(nullptr);
  }
};

}  // namespace

Error run(const Context& ctx, Panel& panel, RunConfig cfg) {
  if (cfg.poll == std::chrono::nanoseconds::zero()) cfg.poll = kDefaultPoll;
  if (cfg.retry == std::chrono::nanoseconds::zero()) cfg.retry = kDefaultRetry;
  const LogFn& log = cfg.logf;
  const std::string pub = cfg.private_key.public_key().string();

  // Registration, until the panel accepts or refuses for good.
  control::AgentConfig config;
  for (;;) {
    auto r = panel.agent_register(ctx, pub, cfg.name);
    if (r) {
      config = std::move(*r);
      break;
    }
    const control::PanelError* pe = panel_error(r.error());
    if (pe && (pe->status == 401 || pe->status == 403))
      return errorf("the panel did not accept the key (create a new one in the panel and log in again): %w",
                    r.error());
    if (pe && (pe->code == "agent_limit" || pe->code == "edge_unavailable"))
      return errorf("the panel cannot register this computer: %w", r.error());
    logf(log, "could not reach the panel (%v); trying again in %v", r.error(), cfg.retry);
    if (ctx.wait_for(cfg.retry)) return ctx.err();
  }

  // First connection. The services' counts since the start are kept across reconnections.
  auto totals = std::make_shared<Totals>();
  auto first = new_from_config(cfg, config, totals);
  if (!first) return first.error();
  std::unique_ptr<Agent> current = std::move(*first);
  Wire wire = wire_of(config);
  logf(log, "connected as %q (%s), edge %s", config.agent.name, escape_controls(config.agent.address),
       escape_controls(config.edge.endpoint));
  if (cfg.on_connect) cfg.on_connect(config);
  AgentGone gone{cfg};
  if (cfg.on_agent) cfg.on_agent(current.get());
  ApplyReport report;
  apply_config(*current, config, log, report);

  // Polls on a ticker whose ticks do not pile up: one that falls due while a poll is handled
  // comes at once afterwards, the rest of that time are dropped.
  std::string last_poll_error;
  auto next_tick = Clock::now() + std::chrono::duration_cast<Clock::duration>(cfg.poll);
  const auto period = std::chrono::duration_cast<Clock::duration>(cfg.poll);
  for (;;) {
    if (ctx.wait_until(next_tick)) break;
    next_tick += period;

    auto r = panel.agent_config(ctx, pub);
    if (cfg.on_poll && !(!r && ctx.done())) cfg.on_poll(bool(r));
    if (!r) {
      if (ctx.done()) break;
      const control::PanelError* pe = panel_error(r.error());
      if (pe && (pe->status == 401 || pe->status == 403))
        return errorf("the panel no longer accepts the key: %w", r.error());
      if (pe && pe->status == 404)
        return Error("this computer was removed in the panel; run login again to connect it back");
      if (r.error().message() != last_poll_error) {
        logf(log, "could not ask the panel what to serve (carrying on as before): %v", r.error());
        last_poll_error = r.error().message();
      }
    } else {
      if (!last_poll_error.empty()) {
        logf(log, "the panel answers again");
        last_poll_error.clear();
      }
      bool follow = true;
      if (wire_of(*r) != wire) {
        auto fresh = new_from_config(cfg, *r, totals);
        if (!fresh) {
          logf(log, "could not follow the panel's new connection details: %v", fresh.error());
          follow = false;
        } else {
          // The new node is up before the old one goes.
          if (cfg.on_agent) cfg.on_agent(fresh->get());
          current->close();
          current = std::move(*fresh);
          report.served.clear();
          wire = wire_of(*r);
          logf(log, "the connection to the edge changed: reconnected (%s)", escape_controls(r->edge.endpoint));
        }
      }
      if (follow) apply_config(*current, *r, log, report);
    }
    current->flush_dial_reports();
    auto now = Clock::now();
    while (next_tick + period <= now) next_tick += period;
  }
  return {};
}

std::string served_text(const std::vector<Service>& services) {
  if (services.empty()) return "nothing";
  std::string out;
  for (const Service& s : services) {
    if (!out.empty()) out += ", ";
    out += format("%s %s %d -> %s", escape_controls(s.id), s.protocol, s.tunnel_port, escape_controls(s.local_address()));
  }
  return out;
}

}  // namespace harbrix::agent
