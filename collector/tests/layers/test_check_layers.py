"""The layer check on small planted source trees: it passes a clean tree and names each fault."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_layers  # noqa: E402

CLEAN = {
    "base/error.hpp": "",
    "http/http.hpp": '#include "base/error.hpp"\n',
    "store/store.hpp": '#include "http/http.hpp"\n',
    "store/store.cpp": '#include "store/store.hpp"\n',
    "knx/tunnel.hpp": '#include "store/store.hpp"\n',
    "install/service.hpp": '#include "base/error.hpp"\n',
    "core/plants.hpp": '#include "knx/tunnel.hpp"\n#include "install/service.hpp"\n',
    "core/plants.cpp": '#include "core/plants.hpp"\n',
    "core/api/api_plants.hpp": '#include "core/plants.hpp"\n',
    "main.cpp": '#include "core/api/api_plants.hpp"\n',
}


def tree(tmp_path, files):
    for rel, text in files.items():
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return tmp_path


def test_clean_tree_passes(tmp_path):
    assert check_layers.check(tree(tmp_path, CLEAN)) == []


@pytest.mark.parametrize("planted, expected", [
    ({"base/env.cpp": '#include "http/http.hpp"\n'}, "a folder above base/"),
    ({"core/routes.cpp": '#include "core/api/api_plants.hpp"\n'}, "a folder above core/"),
    ({"knx/send.cpp": '#include "install/service.hpp"\n'}, "a sibling of knx/"),
    ({"store/x.cpp": '#include "misc/x.hpp"\n'}, "names no layer folder"),
    ({"misc/x.cpp": ""}, "folder not in the layer table"),
    ({"core/connect.hpp": "", "core/connect.cpp": '#include "core/plants.hpp"\n',
      "core/plants.cpp": '#include "core/plants.hpp"\n#include "core/connect.hpp"\n'},
     "include cycle: core/"),
])
def test_planted_fault_is_named(tmp_path, planted, expected):
    faults = check_layers.check(tree(tmp_path, {**CLEAN, **planted}))
    assert len(faults) == 1 and expected in faults[0], faults


def test_header_without_source_is_part_of_its_includer(tmp_path):
    # store.cpp uses an internal header that builds on store.hpp: no cycle.
    files = {**CLEAN, "store/sql.hpp": '#include "store/store.hpp"\n',
             "store/store.cpp": '#include "store/store.hpp"\n#include "store/sql.hpp"\n'}
    assert check_layers.check(tree(tmp_path, files)) == []


def test_internal_header_and_leaf_sources_close_no_cycle(tmp_path):
    # tunnel.cpp uses its internal header, which builds on tunnel.hpp; a .cpp without a header
    # (nothing includes it) uses both.
    files = {**CLEAN, "knx/tunnel.cpp": '#include "knx/tunnel.hpp"\n#include "knx/tunnel_link.hpp"\n',
             "knx/tunnel_link.hpp": '#include "knx/tunnel.hpp"\n',
             "knx/tunnel_link.cpp": '#include "knx/tunnel_link.hpp"\n',
             "knx/tunnel_session.cpp": '#include "knx/tunnel_link.hpp"\n#include "knx/tunnel.hpp"\n'}
    assert check_layers.check(tree(tmp_path, files)) == []


def test_command_fails_on_a_fault(tmp_path, capsys):
    root = tree(tmp_path, {**CLEAN, "base/env.cpp": '#include "core/plants.hpp"\n'})
    sys.argv = ["check_layers.py", str(root)]
    assert check_layers.main() == 1
    assert "base/env.cpp" in capsys.readouterr().out
