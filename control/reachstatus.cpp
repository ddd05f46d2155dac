/*
 * Builds the reachability observer from the configured sys and proc roots, leaving out of its
 * report each address backpackAddress marks as the backpack's link.
 */
#include "reachstatus.h"

#include "app.h"

namespace control {

bool backpackAddress(App& app, const std::string& iface, const std::string& ip) {
  // Without a network manager, or outside the backpack's network, nothing is hidden.
  if (!app.netManager || !netmgr::backpackNetwork().contains(ip)) return false;
  std::string station = app.netManager->stationInterface();
  return !station.empty() && iface == station && app.netManager->Snapshot().radioLinked;
}

void wireReach(App& app) {
  reach::Observer::Options o;
  o.logf = app.logf;
  o.sysClassNet = app.cfg.sysRoot / "class/net";
  o.procNetRoute = app.cfg.procRoot / "net/route";
  o.hidden = [&app](const std::string& iface, const std::string& ip) { return backpackAddress(app, iface, ip); };
  app.reachObserver = std::make_unique<reach::Observer>(o);
  app.status.reach = {[&app] { return json(app.reachObserver->Observe()); }, json(reach::State{})};
  app.status.outboundIP = reach::outboundIP;
}

}  // namespace control
