"""The LAN addresses of the status document, from the machine's real interfaces."""

from bvtest import netns


def links(a, b, addrs):
    """A veth pair, both ends in this namespace, with the addresses given per end."""
    netns.ip("link", "add", a, "type", "veth", "peer", "name", b)
    for name in (a, b):
        for cidr in addrs.get(name, ()):
            netns.ip("addr", "add", cidr, "dev", name)
        netns.ip("link", "set", name, "up")


def test_lan_urls_skip_loopback_and_link_local_and_sort_as_text(fresh_netns, start_collector):
    links("bvwifi", "bvbridge", {"bvwifi": ["192.168.1.20/24", "169.254.3.4/16"], "bvbridge": ["10.0.0.5/24"]})
    c = start_collector(port=8780)
    assert c.get("/api/status").json()["lan"] == ["http://10.0.0.5:8780/", "http://192.168.1.20:8780/"]


def test_same_address_on_two_interfaces_is_listed_once(fresh_netns, start_collector):
    links("bvone", "bvtwo", {"bvone": ["192.168.1.2/24"], "bvtwo": ["192.168.1.10/24"]})
    netns.add_lo_addr("192.168.1.2/32")
    c = start_collector()
    assert c.get("/api/status").json()["lan"] == [f"http://192.168.1.10:{c.port}/", f"http://192.168.1.2:{c.port}/"]


def test_only_loopback_gives_an_empty_list(fresh_netns, start_collector):
    assert start_collector().get("/api/status").json()["lan"] == []
