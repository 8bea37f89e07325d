"""What help() and an editor show: docstrings on every function and class,
and stubs that name the same arguments as the module takes; the Plugin's
descriptor as Python data."""
import ast
import os
import re

import numpy as np
import pytest

import torvu_voices as tv
from conftest import OSC, TEMPLATE

STUBS = os.environ["TORVU_PYTHON_STUBS"]


def stub_tree():
    with open(STUBS) as f:
        return ast.parse(f.read())


def module_arguments(function):
    """The argument names of a pybind11 function, from its signature line."""
    first = function.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(")")]
    return [a.strip().split(":")[0].strip() for a in re.split(r",(?![^\[]*\])", inside) if a.strip()
            and a.strip() != "*"]


@pytest.mark.parametrize("name", ["render", "batch"])
def test_stubs_name_the_arguments_the_module_takes(name):
    function = getattr(tv, name)
    defs = [d for d in stub_tree().body if isinstance(d, ast.FunctionDef) and d.name == name]
    assert defs, name
    for d in defs:  # every overload
        stub = [a.arg for a in d.args.args + d.args.kwonlyargs]
        assert stub == module_arguments(function), name


def test_stubs_cover_the_module():
    tree = stub_tree()
    named = {d.name for d in tree.body if isinstance(d, (ast.FunctionDef, ast.ClassDef))}
    named |= {t.target.id for t in tree.body if isinstance(t, ast.AnnAssign)}
    for name in tv.__all__:
        assert name in named, name
    plugin = next(d for d in tree.body if isinstance(d, ast.ClassDef) and d.name == "Plugin")
    members = {d.name for d in plugin.body if isinstance(d, ast.FunctionDef)}
    assert {"name", "id", "path", "params", "mods"} <= members


@pytest.mark.parametrize("thing", [tv, tv.Plugin, tv.render, tv.batch, tv.JobError, tv.BatchIterator,
                                   tv.Plugin.params, tv.Plugin.mods])
def test_docstrings(thing):
    assert thing.__doc__ and len(thing.__doc__) > 40


def test_help_shows_units_and_ranges():
    doc = tv.render.__doc__
    for words in ["1000..768000", "1..65536", "0..60000", "dBFS", "(frames, 2)", "GIL"]:
        assert words in doc, words
    assert "isolated" in tv.batch.__doc__ and "ordered" in tv.batch.__doc__


@pytest.mark.parametrize("lib,name,params,mods", [
    (OSC, "voice osc 1b", ["freq_2", "fm", "phase_rand", "cutoff", "res", "vsync_off", "flt_off", "color"],
     ["freq_2", "fm", "cutoff", "res", "vsync_off", "flt_off", "color", "detune"]),
    (TEMPLATE, "test_template_1", ["amp"], ["amp"]),
])
def test_plugin_descriptor(lib, name, params, mods):
    p = tv.Plugin(lib)
    assert p.name == name and p.path == os.path.abspath(lib) and p.id
    assert [x["name"] for x in p.params] == params
    assert [x["index"] for x in p.params] == list(range(len(params)))
    for x in p.params:
        assert x["min"] == 0.0 and x["max"] == 1.0 and x["unit"]
        assert isinstance(x["default"], float)
    assert [x["name"] for x in p.mods] == mods
    assert name in repr(p)


def test_plugin_defaults_are_what_a_render_starts_from():
    # Setting every parameter to its default changes nothing.
    p = tv.Plugin(OSC)
    plain = tv.render(p, 50, seconds=0.1)
    same = tv.render(p, 50, seconds=0.1, params={x["name"]: x["default"] for x in p.params})
    assert np.array_equal(plain.view(np.uint32), same.view(np.uint32))


def test_zqhost_is_found():
    assert os.access(tv.zqhost, os.X_OK)
