"""End-to-end test bench for bv-collector.

Modules:
  netns       network namespaces: enter_fresh(), assert_isolated(), add_lo_addr(), Peer (veth + second namespace)
  collector   start(root, env, port=...) -> Collector (port, url, proc, log, get/post/request, ws, stop);
              request() for any HTTP peer; wait_until()
  knxd        Knxd (start/stop/restart/pause/resume/kill, group_write/group_read/group_response,
              monitor(), describe())
  frames      KNXnet/IP and cEMI builders and parsers
  knxclient   TunnelClient, describe(), search(), MulticastListener, multicast_send()
  fakepeer    FakePeer, a scriptable KNXnet/IP server
  proc        OutputLog, line capture and waiting for processes

The fixtures in ../conftest.py wrap these: start_collector, collector, start_knxd, knxd,
start_fake_peer, fake_peer, peer_ns, mcast_listener, fresh_netns. Importing conftest moves the
test process into a new network namespace; each test module gets a fresh one. Do not hold
processes or sockets in session-scoped fixtures: the next module runs in another namespace.
"""
