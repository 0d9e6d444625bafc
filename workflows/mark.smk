# arrayconv mark over a folder of pictures with Snakemake: one job a picture, each with its table
# beside it (STEM.png and STEM.csv), its review and report in the output folder. A picture with
# centres outside it (exit status 3) is a finished job; a failure (1) fails that job alone, and
# --keep-going lets the others run.
#
#   snakemake -s workflows/mark.smk --cores 8 --config pictures=PICS out=REVIEWS
#
# config: pictures (the folder, required), out (default "reviews"), ext (the pictures' ending,
# default "png"), suffix (the table of STEM.EXT is STEM + suffix, default ".csv"), format (of the
# reviews, default "png"), arrayconv (the program, default "arrayconv" on PATH), options (more
# options of mark, such as "-L 8 --thickness 2"). Jobs spread over a cluster through Snakemake's
# own --cluster or --profile (workflows/slurm/ for SLURM: --profile workflows/slurm); each runs mark
# with -j 1, the cores being Snakemake's to share.
import os

PICTURES = config["pictures"]
OUT = config.get("out", "reviews")
EXT = config.get("ext", "png")
SUFFIX = config.get("suffix", ".csv")
FORMAT = config.get("format", "png")
ARRAYCONV = config.get("arrayconv", "arrayconv")
OPTIONS = config.get("options", "")

STEMS = glob_wildcards(os.path.join(PICTURES, "{stem}." + EXT)).stem

wildcard_constraints:
    stem="[^/]+"

rule all:
    input:
        expand(os.path.join(OUT, "{stem}." + FORMAT), stem=STEMS)

rule mark:
    input:
        picture=os.path.join(PICTURES, "{stem}." + EXT),
        table=os.path.join(PICTURES, "{stem}" + SUFFIX),
    output:
        review=os.path.join(OUT, "{stem}." + FORMAT),
        report=os.path.join(OUT, "{stem}.report.csv"),
    # mark's messages; slurm: the job's own output where workflows/slurm/ runs it through sbatch.
    log:
        mark=os.path.join(OUT, "logs", "{stem}.log"),
        slurm=os.path.join(OUT, "logs", "{stem}.slurm.log"),
    params:
        arrayconv=ARRAYCONV,
        options=OPTIONS,
    # Status 3 (centres outside the picture) is a review written: the job succeeds.
    shell:
        "{params.arrayconv:q} mark -j 1 {params.options} --report {output.report:q} "
        "{input.picture:q} {input.table:q} {output.review:q} 2> {log.mark:q} || [ $? -eq 3 ]"
