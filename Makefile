# Everything here starts from a fresh clone: the targets make their own
# virtual environments and need only python3, a C/C++ compiler, cmake and
# make on PATH.
#
#   make run     build the module into .venv and the stand-in agent, then run
#                examples/start_agent.py (KAFKA_URL=... to change the URL)
#   make test    build and audit the release artifacts into dist/, test on
#                every platform of tools/platform_table.py, run the suite
#                against sanitizer builds, and the linters: nox's sessions,
#                JOBS at a time (default: one per core), each session's
#                output in build/sessions/NAME.log, a summary at the end.
#                Each session takes the wheel it installs (built once while
#                the sources stay the same) and prepares what its platform
#                needs, as root; what sessions share is built once, by
#                whichever needs it first, while the others wait
#   make wheel   only build and audit the release artifacts into dist/
#   make documents  write the documents' lists of platforms, wheels and cache
#                entries anew from tools/platform_table.py
#   make bench   the launch benchmark: prints its tables, JSON in bench/results/

PYTHON ?= python3
KAFKA_URL ?= localhost:9092
# Kept out of every environment, $(shell ...)'s too: make would expand '$'
# in it on the way (see the run target). Before the first $(shell ...).
unexport KAFKA_URL
# Extra arguments for nox, e.g. NOX_ARGS='-s tests-cp312-glibc-x86_64 -- -k launch'.
NOX_ARGS ?=
# How many sessions run at once; empty: one per core make may use. JOBS=1
# runs them one after another, each one's output shown as it comes.
JOBS ?=

# Also quiets the "Entering directory" lines of CMake's own makefiles.
MAKEFLAGS += --no-print-directory

VENV := .venv
TOOLS := build/tools
AGENT_BUILD := build/agent
AGENT := target/release/agent

SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: run test wheel documents bench agent venv tools clean

# The URL as written: make expands '$' in a variable's value wherever the
# value is used, exporting included, and $(value) is the one read that does
# not. So the unexpanded text goes to the shell in a variable of its own,
# quoted there, so that it reaches the example as one argument; "--" ends
# the example's options, for a URL that begins with '-'.
run: export RUN_KAFKA_URL = $(value KAFKA_URL)
run: venv agent
	cd examples && ../$(VENV)/bin/python start_agent.py -- "$$RUN_KAFKA_URL"

test: tools agent
	$(TOOLS)/bin/python tools/sessions.py $(if $(JOBS),--jobs=$(JOBS)) $(NOX_ARGS)

wheel: tools
	$(TOOLS)/bin/nox -s wheel

documents:
	$(PYTHON) tools/documents.py write

bench:
	bench/run

venv: $(VENV)/.installed

# pip builds the module from this tree in an isolated build environment.
$(VENV)/.installed: $(SOURCES) README.md
	test -x $(VENV)/bin/python || $(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --disable-pip-version-check --quiet --force-reinstall --no-deps .
	touch $@

agent: $(AGENT)

$(AGENT): src/agent/agent.cpp CMakeLists.txt
	cmake -S . -B $(AGENT_BUILD) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_AGENT=ON \
		-DVELMORA_WARNINGS_AS_ERRORS=ON
	cmake --build $(AGENT_BUILD) --target agent --parallel

tools: $(TOOLS)/.installed

$(TOOLS)/.installed: Makefile
	test -x $(TOOLS)/bin/python || $(PYTHON) -m venv $(TOOLS)
	$(TOOLS)/bin/python -m pip install --disable-pip-version-check --quiet 'nox>=2025.2.9'
	touch $@

clean:
	rm -rf build dist target .nox $(VENV) bench/.venv bench/.build
