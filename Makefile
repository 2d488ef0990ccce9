# The README's commands. Each one installs what it needs first.
BUILD_DIR ?= build
WERROR := $(if $(CI),ON,OFF)
# Where `make install` puts the application: your own ~/.local needs no root.
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build run test bench install uninstall deb clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || [ "$$(cat $(BUILD_DIR)/.werror 2>/dev/null)" != "$(WERROR)" ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTARO_WERROR=$(WERROR) && \
	  echo $(WERROR) > $(BUILD_DIR)/.werror; \
	fi

build: configure
	@cmake --build $(BUILD_DIR)

run: build
	@$(BUILD_DIR)/src/zentarogpt

test: build
	@scripts/run-tests $(BUILD_DIR)

bench: build
	@scripts/run-bench $(BUILD_DIR)

install: build
	@scripts/install-app $(BUILD_DIR) "$(PREFIX)"

uninstall:
	@scripts/uninstall-app "$(PREFIX)"

# $(BUILD_DIR)/zentarogpt_<version>_amd64.deb, installing under /usr.
deb: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR)
