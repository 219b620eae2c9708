"""zarn quick start: the device zarn runs on and what its native layer did."""
import json

import zarn


def main():
    print("zarn on device %d of %d" % (zarn.current_device(), zarn.device_count()))
    print("OptiX available:", zarn.optix_available())
    audit = zarn.native_launch_audit()
    busy = {group: {k: v for k, v in counters.items() if v not in (0, 0.0, [])}
            for group, counters in audit.items()}
    print("native launch audit (non-zero counters by group):")
    print(json.dumps({g: c for g, c in busy.items() if c} or {"all groups": "empty"}, indent=2))


if __name__ == "__main__":
    main()
