# The tolvex image: `make image` builds it (scripts/podman.sh build ...), and
# `make image-test` runs the whole loop from it.
#
# The build stage compiles the Debian package exactly as `make deb` does on a
# workstation; the runtime stage installs that package, which brings the
# libraries tolvex loads at run time, and nothing else.

FROM debian:bookworm AS build
WORKDIR /src
# The build dependencies first (those of `make deb` too): this layer outlives
# every source change.
COPY scripts/install-deps.sh scripts/
RUN TOLVEX_DEPS=build scripts/install-deps.sh --deb
COPY . .
# The context carries no .git: the version is passed in, as the Debian version
# the package gets (cmake/deb_version.cmake says it for a checkout).
ARG VERSION=0.0~unknown
ARG COMMIT=unknown
# ccache's cache outlives the build, so a rebuild after a small change
# compiles only what changed; the build tree does not (only the package is
# kept). TOLVEX_DEPS=build: make's own calls of install-deps.sh want no test
# tools here.
RUN --mount=type=cache,target=/root/.cache/ccache,id=tolvex-ccache \
    TOLVEX_DEPS=build make deb TOLVEX_VERSION="$VERSION" TOLVEX_COMMIT="$COMMIT" && \
    mkdir /out && cp build-release/tolvex_*.deb /out/ && rm -rf build-release && \
    cd /out && sha256sum tolvex_*.deb > SHA256SUMS

FROM debian:bookworm-slim
# The package, with the libraries tolvex loads at run time and the CA
# certificates it names as dependencies; apt's lists go with the layer that
# used them. The .deb is read from the build stage in place, so no layer
# keeps a copy of it; its checksum is copied, since a RUN's cache knows
# nothing of what it mounts: a new package must make the RUN new. The user
# owns the directories the relay's database and the dispatcher's state file
# go in (as in the Kubernetes manifests), so a new named volume mounted there
# is theirs.
COPY --from=build /out/SHA256SUMS /tmp/tolvex.SHA256SUMS
RUN --mount=type=bind,from=build,source=/out,target=/out \
    (cd /out && sha256sum --check --quiet /tmp/tolvex.SHA256SUMS) && rm /tmp/tolvex.SHA256SUMS && \
    apt-get update && \
    apt-get install -y --no-install-recommends /out/tolvex_*.deb && \
    rm -rf /var/lib/apt/lists/* /var/log/apt/* /var/log/dpkg.log && \
    useradd --system --uid 10001 --user-group --home-dir /var/lib/tolvex --create-home \
      --shell /usr/sbin/nologin tolvex && \
    install -d -o tolvex -g tolvex -m 0750 /var/lib/tolvex/relay /var/lib/tolvex/dispatcher
# Numeric, so a runtime can tell it is not root without reading /etc/passwd
# (Kubernetes' runAsNonRoot).
USER 10001:10001
WORKDIR /var/lib/tolvex
# relay, dispatcher, wakeup listener
EXPOSE 19990 18081 19999
ENTRYPOINT ["tolvex"]
CMD ["--help"]

# Last, so that a new date or commit rebuilds only these lines. buildah (1.28)
# keys a LABEL's cache on its text, not on the values of the ARGs in it; a
# RUN's key holds them, so the LABEL after this RUN is made anew when one
# changes.
ARG VERSION=0.0~unknown
ARG COMMIT=unknown
ARG CREATED=
ARG SOURCE=
RUN true
LABEL org.opencontainers.image.title="tolvex" \
      org.opencontainers.image.description="The HVLT cluster's toolkit: webhook relay, dispatcher, wakeup listener and forge, chat and search commands" \
      org.opencontainers.image.version="$VERSION" \
      org.opencontainers.image.revision="$COMMIT" \
      org.opencontainers.image.created="$CREATED" \
      org.opencontainers.image.source="$SOURCE" \
      org.opencontainers.image.base.name="debian:bookworm-slim"
