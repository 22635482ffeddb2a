// link_probe.h - a serial link protocol object (cSlta, cLps) whose run-loop
// hooks a white-box test or a fuzz target calls itself, one step at a time,
// in place of cSerialLink::Run. The protocols keep their hooks protected;
// this subclass is the one way in for tests, the same for both.
#pragma once

template <class Link>
class LinkProbe : public Link {
 public:
  using Link::Link;
  using Link::OnDeliver;
  using Link::OnRxEvent;
  using Link::OnServiceStart;
  using Link::OnTimeout;
  using Link::OnTxPending;
  using Link::WaitLimit;
  using Link::WatchTxPending;
};
