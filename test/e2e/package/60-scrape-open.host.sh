# shellcheck shell=bash
# Without the scrape-access drop-in every address reaches the agent (so
# that a refusal below is the drop-in's doing).
for from in "$ALLOWED_V4" "$REFUSED_V4" "$ALLOWED_V6" "$REFUSED_V6"; do
  wait_for 10 reaches "$from" || fail "$from does not reach the agent"
done
