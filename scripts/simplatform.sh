# simplatform.sh: sourced by the scripts that run zelvane on the simulated platform (the main-job
# demo and the backup benchmark). They set B (the build folder) and, inside the sandbox, W (the
# working folder, with etc/ and host/ in it).

pids=()  # what sim_services started

# Installs what is needed and builds, into $B, the program and the simulated platform.
sim_build() {
  ./scripts/install-deps.sh
  cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$B" -j "$(nproc)" --target zelvane vixdisklib simhost vsphere_sim taz-sim simencrypt simsandbox
}

# A simulated host (one datastore, "datastore1", in $W/host) whose vCenter takes user $1 with
# password $2 and shows a fresh certificate for 127.0.0.1. Sets host, ds and thumb.
sim_host() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/etc/key.pem" -out "$W/etc/cert.pem" -days 1 \
    -subj /CN=vcenter.sim -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
  thumb=$(openssl x509 -noout -fingerprint -sha1 -in "$W/etc/cert.pem" | cut -d= -f2)
  host=$W/host/host.json
  ds=$W/host/datastore1
  "$B/sim/host/simhost" create-host "$host" --user "$1" --password "$2" --thumbprint "$thumb" \
    --datastore "datastore1=$ds"
}

# Starts the vSphere endpoint of $host (the arguments go to it as well) and the status service
# on http://localhost:8080, recording every request in $W/status.jsonl, and waits until both
# answer. Sets vcport.
sim_services() {
  "$B/sim/vsphere/vsphere-sim" -host "$host" -tlscert "$W/etc/cert.pem" -tlskey "$W/etc/key.pem" "$@" \
    >"$W/etc/vsphere.url" &
  pids+=($!)
  "$B/sim/taz/taz-sim" --http-port 8080 --https-port -1 --record "$W/status.jsonl" \
    --ready-file "$W/etc/taz.ready" >/dev/null &
  pids+=($!)
  for _ in $(seq 500); do [ -s "$W/etc/vsphere.url" ] && [ -s "$W/etc/taz.ready" ] && break; sleep 0.02; done
  vcport=$(sed -n 's#^https://127.0.0.1:\([0-9]*\)/sdk#\1#p' "$W/etc/vsphere.url")
  if [ -z "$vcport" ] || [ ! -s "$W/etc/taz.ready" ]; then
    echo "the simulated vSphere endpoint or status service did not start" >&2
    return 1
  fi
}

# Stops what sim_services started.
sim_stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
