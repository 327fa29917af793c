rule demo_eicar_marker
{
    meta:
        description = "Demo rule: the EICAR test string"
    strings:
        $a = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE"
    condition:
        $a
}
