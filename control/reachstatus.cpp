#include "reachstatus.h"

#include "app.h"

namespace control {

void wireReach(App& app) {
  reach::Observer::Options o;
  o.logf = app.logf;
  o.sysClassNet = app.cfg.sysRoot / "class/net";
  o.procNetRoute = app.cfg.procRoot / "net/route";
  app.reachObserver = std::make_unique<reach::Observer>(o);
  app.status.reach = {[&app] { return json(app.reachObserver->Observe()); }, json(reach::State{})};
  app.status.outboundIP = reach::outboundIP;
}

}  // namespace control
