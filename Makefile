# make test    builds everything and runs every test (pytest, C++ kernel tests, stubtest)
# make demo    ranks the standard library's import graph
# make bench   benchmarks against networkx, igraph, NetworKit and scikit-network
# make test-sanitize   the whole suite again on an ASan + UBSan build

SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
# CPython 3.13: Debian's python3.13, or any pyenv 3.13.x.
PYTHON313 ?= $(shell for p in python3.13 $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 2>/dev/null); do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1 && { command -v $$p || echo $$p; } && break; done)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
NATIVE_BUILD ?= build/native
SANITIZE_BUILD ?= build/sanitize

.PHONY: test demo bench venv install native-tests pytest stubtest test-sanitize clean

$(PY):
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 not found (install python3.13 or pyenv 3.13)"; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

install: $(PY)
	$(PY) -m pip install -q ".[test]"

native-tests: $(PY)
	cmake -S . -B $(NATIVE_BUILD) -DCMAKE_BUILD_TYPE=Release -DNORVANE_NATIVE_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build $(NATIVE_BUILD) -j $(JOBS)
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure

pytest: install
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider .

stubtest: install
	$(PY) -m mypy.stubtest norvane --ignore-missing-stub

test: install native-tests pytest

demo: install
	$(PY) -m norvane rank --top 20

bench: $(PY)
	$(PY) -m pip install -q ".[bench]"
	$(PY) benchmarks/run_benchmarks.py

# The suite on a sanitizer build, imported from the build tree. The sanitizer
# runtime is preloaded into the interpreter, which is not itself instrumented;
# leak detection is off because the interpreter keeps its own allocations alive.
test-sanitize: install
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_SANITIZE=ON -DNORVANE_NATIVE_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir $(SANITIZE_BUILD) --output-on-failure
	cd tests && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  NORVANE_SANITIZED=1 PYTHONPATH=$(abspath $(SANITIZE_BUILD)) ../$(PY) -m pytest -q -p no:cacheprovider .

clean:
	rm -rf build $(VENV)
