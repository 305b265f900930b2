# shellcheck shell=sh
# The emulated device's first stage, run by the test VM's /init: mounts the
# device's disk as the root file system and hands the machine to systemd,
# which boots the device as it boots on the hardware.
mkdir -p /newroot
mount -t ext4 -o rw /dev/lumbra/device /newroot || exit 1
# Which of the test's boots of this disk this is, for the device's check
# (/run moves to the device with the machine).
echo "${LUMBRA_DEVICE_BOOT:-1}" >/run/lumbra-device-boot
echo /lib/systemd/systemd >/lumbra/switch-root
